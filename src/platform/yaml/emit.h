// Writing nodes as YAML text, over libyaml.
#pragma once

#include <string>

#include "platform/yaml/node.h"

namespace mirn::yaml {

struct EmitOptions {
  // Every mapping at every level in code-point order of its keys, else as built.
  bool sortKeys = false;
};

// One document in block style with "\n" line breaks and no "---" or "..."
// markers. Characters outside ASCII are written as escapes, scalars keep their
// style where YAML allows it, and tags are written as local tags ("!override
// ~"). Keys are written plain unless they would then read as something other
// than a text. Throws YamlError when a text is not valid UTF-8.
std::string emit(const Node& root, EmitOptions options = {});

}  // namespace mirn::yaml
