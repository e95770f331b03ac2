// Columns of a fixed width: the override tables line their columns up by
// fitting every cell to the same number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirn::cli {

// `text` padded with blanks on the right to `width` characters, or cut to its
// first `width` characters when it is longer. Characters are extended
// grapheme clusters, so a cut never splits one.
std::string fitToWidth(std::string_view text, std::size_t width);

}  // namespace mirn::cli
