#include "platform/yaml/scalars.h"

#include <regex>
#include <string>

namespace mirn::yaml {

namespace {

// Resolution of plain scalars in YAML 1.1 (types repository) and 1.2 (core
// schema), joined into one pattern.
const std::regex& nonTextPattern() {
  static const std::regex pattern(
      // null
      "~|null|Null|NULL"
      // booleans
      "|yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // integers: decimal, binary, octal, hex, sexagesimal
      "|[-+]?[0-9][0-9_]*"
      "|[-+]?0b[01_]+"
      "|[-+]?0o[0-7]+"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      // floats
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // timestamps
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "([Tt]|[ \\t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?"
      // merge and value keys
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

}  // namespace

bool plainResolvesToNonText(std::string_view text) {
  if (text.empty()) return true;
  return std::regex_match(text.begin(), text.end(), nonTextPattern());
}

Node textScalar(std::string_view text) {
  if (plainResolvesToNonText(text)) return Node::scalar(std::string(text), ScalarStyle::doubleQuoted);
  if (text.find('\n') != std::string_view::npos) return Node::scalar(std::string(text), ScalarStyle::literal);
  return Node::scalar(std::string(text));
}

}  // namespace mirn::yaml
