// Cutting compose value texts at a separator.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace mirn {

// The non-empty pieces of `text` between occurrences of `separator`. After
// `maxCuts` pieces, the rest of the text after the separator that ended the
// last one (separators included) is one last piece, dropped only when empty:
// "a:b::ro" cut at most twice gives "a", "b" and ":ro".
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxCuts = std::numeric_limits<std::size_t>::max());

}  // namespace mirn
