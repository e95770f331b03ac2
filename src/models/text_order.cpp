#include "models/text_order.h"

#include <algorithm>

#include "platform/unicode.h"

namespace mirn {

std::vector<std::string> inCodePointOrder(const std::set<std::string>& texts) {
  std::vector<std::string> ordered(texts.begin(), texts.end());
  // Stable, so texts that are equal after NFC keep their byte order.
  std::ranges::stable_sort(ordered, [](const std::string& a, const std::string& b) { return codePointLess(a, b); });
  return ordered;
}

}  // namespace mirn
