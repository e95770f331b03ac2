// Reading back a container log file's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirn {

// Whether `byte` continues a UTF-8 sequence rather than starting one.
inline bool isUtf8ContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// What a queued log line costs in memory, its string's own size included,
// so a flood of short lines is bounded as well as a few long ones.
inline std::size_t queuedLineCost(const std::string& line) { return sizeof(std::string) + line.size(); }

// The lines of `bytes`, split at every newline character (U+000A to U+000D,
// U+0085, U+2028, U+2029) with empty pieces dropped, so that blank lines and
// the gap inside CR LF never count as lines. Nothing when `bytes` is not
// valid UTF-8.
std::optional<std::vector<std::string>> splitLogLines(std::string_view bytes);

// Counts the lines splitLogLines would find in a text that arrives in pieces
// of any size (a character may span two pieces), without holding the text.
class LogLineCounter {
 public:
  void feed(std::string_view bytes);
  // The count; nothing when the text was not valid UTF-8.
  std::optional<std::int64_t> finish() const;

 private:
  // The start of a character that the next piece completes.
  std::string pending_;
  std::int64_t lines_ = 0;
  bool inLine_ = false;
  bool valid_ = true;
};

}  // namespace mirn
