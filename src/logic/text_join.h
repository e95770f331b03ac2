// Joining texts with a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirn {

// The separator goes before each part but the first: "a" and "b" with ", " give "a, b", and no
// parts give an empty text.
inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) result += separator;
    result += parts[index];
  }
  return result;
}

}  // namespace mirn
