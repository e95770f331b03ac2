// Names that outside callers give and that become one folder or file name.
#pragma once

#include <string_view>

namespace mirn {

// True when `name` names exactly one entry inside a folder: not empty, not
// "." or "..", and without "/" or NUL, so joining it to a folder can never
// leave that folder.
constexpr bool isSinglePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace mirn
