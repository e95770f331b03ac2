/*
 * Resolves notice elements against an instance's environment and converts them to and from their
 * coded form. Resolving a source field looks up its variable, optionally cuts the value, and gives
 * a plain field; the other alternatives are copied. Decoding chooses the alternative from "type"
 * and from the presence of "source", and encoding writes the same keys back. Nothing here keeps
 * state between calls.
 */
#include "models/notice_element.h"

#include <algorithm>

#include "platform/overloaded.h"

namespace mirn {
namespace {

// Shown for a source field whose variable is missing or empty.
constexpr std::string_view kNoValue = "\u2014";

// The first match in list order wins, so without a container a name shared by several containers
// gives the one listed first. The pointer refers into `environment` and holds only while that
// vector is unchanged; it is null without a match.
const ResolvedEnvironmentVariable* findVariable(const std::vector<ResolvedEnvironmentVariable>& environment,
                                                const NoticeElement::SourceField& field) {
  const auto found = std::find_if(environment.begin(), environment.end(), [&](const auto& variable) {
    return variable.name == field.envVar && (!field.container || variable.containerName == *field.container);
  });
  return found == environment.end() ? nullptr : &*found;
}

// Cuts `value` once at `separator`, skipping separators at its start, and
// takes the wanted piece. An empty separator, or a value of separators only,
// leaves the whole value.
std::string cutValue(const std::string& value, const std::string& separator, FieldSourcePosition position) {
  // An empty separator matches everywhere without moving `start`, so the loop below would never
  // end.
  if (separator.empty()) return value;
  // `start` moves by whole matches, so it never passes the end, where compare() would throw. At
  // the end it compares an empty rest, which stops the loop.
  std::size_t start = 0;
  while (value.compare(start, separator.size(), separator) == 0) start += separator.size();
  if (start >= value.size()) return value;
  // For "//a/b/c" and "/", `start` is 2 and `cut` is 3, so the pieces are "a" and "b/c": later
  // separators stay in the second piece.
  const std::size_t cut = value.find(separator, start);
  // With nothing left to cut, both positions give the rest without its leading separators.
  if (cut == std::string::npos) return value.substr(start);
  const std::string firstPiece = value.substr(start, cut - start);
  const std::string secondPiece = value.substr(cut + separator.size());
  // A value such as "a/" has nothing after the cut, so the last position falls back to "a" instead
  // of showing an empty text.
  if (position == FieldSourcePosition::first || secondPiece.empty()) return firstPiece;
  return secondPiece;
}

std::string resolvedValue(const std::vector<ResolvedEnvironmentVariable>& environment,
                          const NoticeElement::SourceField& field) {
  const auto* variable = findVariable(environment, field);
  if (!variable || variable->value.empty()) return std::string(kNoValue);
  // Cutting needs both the separator and the position; with only one of them the value is shown
  // whole.
  if (field.separator && field.position) return cutValue(variable->value, *field.separator, *field.position);
  return variable->value;
}

}  // namespace

NoticeElement NoticeElement::resolved(const std::vector<ResolvedEnvironmentVariable>& environment) const {
  if (const auto* field = std::get_if<SourceField>(&value)) {
    // The result no longer names its variable, so resolving it again changes nothing, even with
    // another environment.
    return NoticeElement{Field{field->label, resolvedValue(environment, *field)}};
  }
  return *this;
}

NoticeElement Coding<NoticeElement>::decode(const Decoder& d) {
  const auto type = d.decode<std::string>("type");
  if (type == "text") return NoticeElement{NoticeElement::Text{d.decode<std::string>("content")}};
  if (type == "field") {
    auto label = d.decode<std::string>("label");
    // "source" is looked at first: when it is there, a "value" key is not read. Without it the
    // element is a plain field and "value" is required.
    if (auto source = d.decodeIfPresent<std::string>("source")) {
      return NoticeElement{NoticeElement::SourceField{
          .label = std::move(label),
          .envVar = std::move(*source),
          .container = d.decodeIfPresent<std::string>("container"),
          .separator = d.decodeIfPresent<std::string>("separator"),
          .position = d.decodeIfPresent<FieldSourcePosition>("position"),
      }};
    }
    return NoticeElement{NoticeElement::Field{std::move(label), d.decode<std::string>("value")}};
  }
  d.failCorrupted("Unknown notice element type: '" + type + "'. Expected 'text' or 'field'.");
}

// Both kinds of field are written with the type "field"; only "source" or "value" tells them apart
// when they are read back.
void Coding<NoticeElement>::encode(Encoder& e, const NoticeElement& element) {
  std::visit(Overloaded{
                 [&](const NoticeElement::Text& text) {
                   e.encode("type", std::string("text"));
                   e.encode("content", text.content);
                 },
                 [&](const NoticeElement::Field& field) {
                   e.encode("type", std::string("field"));
                   e.encode("label", field.label);
                   e.encode("value", field.value);
                 },
                 [&](const NoticeElement::SourceField& field) {
                   e.encode("type", std::string("field"));
                   e.encode("label", field.label);
                   e.encode("source", field.envVar);
                   e.encodeIfPresent("container", field.container);
                   e.encodeIfPresent("separator", field.separator);
                   e.encodeIfPresent("position", field.position);
                 },
             },
             element.value);
}

}  // namespace mirn
