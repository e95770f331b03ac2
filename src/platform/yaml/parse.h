// Reading YAML text into nodes, over libyaml.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/yaml/node.h"

namespace mirn::yaml {

// Bounds that keep a hostile text from exhausting the stack or the memory:
// documents that people write stay far below both.
struct ParseLimits {
  std::size_t maxDepth = 512;                          // nested collections
  std::size_t maxNodes = 1'000'000;                    // nodes after copying every alias
  std::size_t maxExpandedBytes = 64ull * 1024 * 1024;  // scalar and key text that aliases add
};

// The root of the only document in `text`, or nothing for an empty stream.
// Aliases become copies of their anchored node, made once the whole document
// has been read (an anchor costs nothing until it is used), and a plain "<<"
// key merges in the entries of its mapping(s) that the mapping lacks;
// comments, anchors and merge keys are not kept. Throws YamlError on a syntax
// error, a second document, a key written twice in one mapping, a key that is
// not a scalar, and on passing a bound, nesting through aliases included.
std::optional<Node> parse(std::string_view text, ParseLimits limits = {});

}  // namespace mirn::yaml
