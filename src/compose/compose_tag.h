// How a tag on a key of an override service changes the merge of that
// property with the template's.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "platform/raw_enum.h"

namespace mirn {

enum class ComposeTag {
  // The override's value is taken even when it has none, so the property
  // becomes absent.
  override,
  // The property is absent whatever either document says.
  reset,
};

// Only the instance files carry these, as the node tags "!override" and
// "!reset"; the raw values are the texts after the "!".
template <>
struct RawEnum<ComposeTag> {
  static constexpr std::string_view typeName = "ComposeTag";
  static constexpr std::array cases = {
      std::pair{ComposeTag::override, std::string_view{"override"}},
      std::pair{ComposeTag::reset, std::string_view{"reset"}},
  };
};

}  // namespace mirn
