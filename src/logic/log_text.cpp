#include "logic/log_text.h"

namespace mirn {

namespace {

// The bytes a sequence that starts with `lead` takes (1 for a byte that
// cannot start one, which decoding then refuses).
std::size_t sequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The byte length of the valid UTF-8 sequence at the start of `bytes`, and
// its code point; a length of 0 for an invalid one.
struct Decoded {
  std::size_t length;
  char32_t codePoint;
};

Decoded decodeOne(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, lead};
  const std::size_t length = sequenceLength(lead);
  if (length == 1) return {0, 0};
  // The lead keeps 5, 4 or 3 bits; the smallest code point each length may
  // hold, so that no character is spelled longer than it needs.
  char32_t codePoint = lead & (0x7F >> length);
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const char32_t smallest = kSmallest[length];
  if (bytes.size() < length) return {0, 0};
  for (std::size_t index = 1; index < length; ++index) {
    const auto next = static_cast<unsigned char>(bytes[index]);
    if (!isUtf8ContinuationByte(bytes[index])) return {0, 0};
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < smallest || surrogate || codePoint > 0x10FFFF) return {0, 0};
  return {length, codePoint};
}

bool isNewline(char32_t codePoint) {
  return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

}  // namespace

std::optional<std::vector<std::string>> splitLogLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t lineStart = 0;
  std::size_t position = 0;
  while (position < bytes.size()) {
    const Decoded decoded = decodeOne(bytes.substr(position));
    if (decoded.length == 0) return std::nullopt;
    if (isNewline(decoded.codePoint)) {
      if (position > lineStart) lines.emplace_back(bytes.substr(lineStart, position - lineStart));
      lineStart = position + decoded.length;
    }
    position += decoded.length;
  }
  if (position > lineStart) lines.emplace_back(bytes.substr(lineStart));
  return lines;
}

void LogLineCounter::feed(std::string_view bytes) {
  if (!valid_) return;
  const std::string text = pending_ + std::string(bytes);
  // A sequence cut short at the end waits for the next piece.
  std::size_t complete = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const char byte = text[text.size() - back];
    if (isUtf8ContinuationByte(byte)) continue;
    if (sequenceLength(static_cast<unsigned char>(byte)) > back) complete = text.size() - back;
    break;
  }
  pending_ = text.substr(complete);
  const std::string_view whole = std::string_view(text).substr(0, complete);
  for (std::size_t position = 0; position < whole.size();) {
    const Decoded decoded = decodeOne(whole.substr(position));
    if (decoded.length == 0) {
      valid_ = false;
      return;
    }
    if (isNewline(decoded.codePoint)) {
      inLine_ = false;
    } else if (!inLine_) {
      inLine_ = true;
      ++lines_;
    }
    position += decoded.length;
  }
}

std::optional<std::int64_t> LogLineCounter::finish() const {
  if (!valid_ || !pending_.empty()) return std::nullopt;
  return lines_;
}

}  // namespace mirn
