/*
 * Checks URL texts byte by byte for emptiness, spaces and control characters, and reads them from
 * coded data under that one rule. The structure of the URL, such as its scheme or host, is not
 * examined.
 */
#include "models/url_text.h"

#include <algorithm>

namespace mirn {

namespace {

// Takes an unsigned byte: where char is signed, UTF-8 bytes from 0x80 up would be negative and
// pass as <= 0x20.
bool isAsciiSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// U+0080 to U+009F are encoded as C2 80 to C2 9F.
bool holdsLatinControl(std::string_view text) {
  // Written as i + 1 < size because size - 1 would wrap for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool isAcceptableUrlText(std::string_view text) {
  if (text.empty()) return false;
  const bool hasSpaceOrControl =
      std::ranges::any_of(text, [](char c) { return isAsciiSpaceOrControl(static_cast<unsigned char>(c)); });
  return !hasSpaceOrControl && !holdsLatinControl(text);
}

std::string decodeUrlText(const Decoder& d) {
  std::string text = d.decodeText();
  if (!isAcceptableUrlText(text)) d.failCorrupted("Invalid URL string.");
  return text;
}

std::optional<std::string> decodeUrlTextIfPresent(const Decoder& d, std::string_view key) {
  const auto child = d.childIfPresent(key);
  if (!child) return std::nullopt;
  return decodeUrlText(*child);
}

}  // namespace mirn
