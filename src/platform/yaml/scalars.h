// How plain scalars resolve, so that texts are written in a form that reads
// back as the same text under YAML 1.1 and 1.2 readers alike.
#pragma once

#include <string_view>

#include "platform/yaml/node.h"

namespace mirn::yaml {

// True when the plain scalar `text` would resolve to something other than a
// text: null, a boolean (1.1 "yes", "on", ...), an integer (hex, octal,
// binary, sexagesimal, with "_"), a float (".inf", "1e3"), a timestamp
// ("2024-01-01"), or the merge and value keys.
bool plainResolvesToNonText(std::string_view text);

// A scalar that reads back as `text`: plain when that is safe, else double
// quoted. A text with line breaks asks for the literal style.
Node textScalar(std::string_view text);

}  // namespace mirn::yaml
