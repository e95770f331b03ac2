// Text tables of the tool. Widths count extended grapheme clusters, so a
// character made of several code points counts once and is never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirn::cli {

// `text` padded with blanks on the right to `width` characters; never cut.
std::string padRight(std::string_view text, std::size_t width);

// Every column but the last padded to the wider of its title and its longest
// cell, cells joined by four blanks, the header first; no line break after
// the last line and no blanks after the last column.
std::string formatTable(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows);

}  // namespace mirn::cli
