// Texts from outside (what a program wrote, a log's tail) bounded before they
// become part of an error: a reply, a log line, an install's progress or a
// notice then stays small whatever the source wrote.
#pragma once

#include <cstddef>
#include <string>

namespace mirn {

// The most an error text quotes of what a program or file said.
inline constexpr std::size_t kMaxQuotedText = 4096;

// `text` when it holds at most `most` bytes; else its first bytes (whole
// UTF-8 sequences) and a mark saying how many bytes were cut.
std::string boundedText(std::string text, std::size_t most = kMaxQuotedText);

}  // namespace mirn
