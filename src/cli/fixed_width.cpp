/*
 * Picks cutting or padding by comparing the grapheme count, not bytes, with the wanted width.
 */
#include "cli/fixed_width.h"

#include "cli/text_table.h"
#include "platform/unicode.h"

namespace mirn::cli {

std::string fitToWidth(std::string_view text, std::size_t width) {
  if (graphemeCount(text) > width) return prefixGraphemes(text, width);
  return padRight(text, width);
}

}  // namespace mirn::cli
