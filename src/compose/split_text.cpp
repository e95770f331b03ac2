/*
 * Walks the text once from front to back and returns views into it, so the characters must outlive
 * the pieces.
 */
#include "compose/split_text.h"

namespace mirn {

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator, std::size_t maxCuts) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Counts kept pieces, not separators passed: "::a:b" cut once gives "a" and "b".
    if (pieces.size() == maxCuts) {
      if (start < text.size()) pieces.push_back(text.substr(start));
      break;
    }
    const std::size_t end = text.find(separator, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace mirn
