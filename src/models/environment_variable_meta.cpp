/*
 * Converts an environment variable's description to and from a keyed mapping. All four keys are
 * optional in both directions, so an empty mapping decodes to a value with no field set, and
 * encoding that value gives an empty mapping again.
 */
#include "models/environment_variable_meta.h"

namespace mirn {

EnvironmentVariableMeta Coding<EnvironmentVariableMeta>::decode(const Decoder& d) {
  auto description = d.decodeIfPresent<std::string>("description");
  const auto category = d.decodeIfPresent<EnvironmentVariableCategory>("category");
  const auto format = d.decodeIfPresent<EnvironmentVariableFormat>("format");
  auto group = d.decodeIfPresent<std::string>("group");
  // Designated initialisers must follow the order in which the struct declares its fields.
  return EnvironmentVariableMeta{
      .description = std::move(description),
      .category = category,
      .format = format,
      .group = std::move(group),
  };
}

void Coding<EnvironmentVariableMeta>::encode(Encoder& e, const EnvironmentVariableMeta& v) {
  // A description with no field set is still written, as an empty mapping.
  e.encodeEmptyMapping();
  e.encodeIfPresent("description", v.description);
  e.encodeIfPresent("category", v.category);
  e.encodeIfPresent("format", v.format);
  e.encodeIfPresent("group", v.group);
}

}  // namespace mirn
