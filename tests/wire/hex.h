#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirn::wire::testing {

// Bytes from hexadecimal text such as "28 03"; whitespace is ignored.
inline std::string bytesFromHex(const std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      continue;
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// Hexadecimal text of bytes, two digits per byte separated by spaces, so
// that a failing comparison shows where the bytes part.
inline std::string hexOf(const std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (!hex.empty()) {
      hex.push_back(' ');
    }
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace mirn::wire::testing
