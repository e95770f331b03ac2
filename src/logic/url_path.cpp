/*
 * Joins a path to a URL text, settling the slash between them and encoding the path byte by byte,
 * while the base is copied as it is.
 */
#include "logic/url_path.h"

namespace mirn {

namespace {

bool mayStandInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string appendingPathComponent(std::string_view base, std::string_view path) {
  std::string result(base);
  const bool baseEndsWithSlash = !result.empty() && result.back() == '/';
  const bool pathStartsWithSlash = !path.empty() && path.front() == '/';
  if (baseEndsWithSlash && pathStartsWithSlash) {
    path.remove_prefix(1);
  } else if (!baseEndsWithSlash && !pathStartsWithSlash) {
    result += '/';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char character : path) {
    // Unsigned, since a negative char would index outside `kHex` after the shift.
    const auto c = static_cast<unsigned char>(character);
    if (mayStandInPath(c)) {
      result += character;
    } else {
      result += '%';
      // High half first: a space, 0x20, becomes "%20".
      result += kHex[c >> 4];
      result += kHex[c & 0x0F];
    }
  }
  return result;
}

}  // namespace mirn
