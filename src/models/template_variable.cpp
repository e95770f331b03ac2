/*
 * Converts a template variable to and from its coded form, taking each key as optional and
 * checking no combination of them.
 */
#include "models/template_variable.h"

namespace mirn {

TemplateVariable Coding<TemplateVariable>::decode(const Decoder& d) {
  return TemplateVariable{
      .source = d.decodeIfPresent<VariableSource>("source"),
      .length = d.decodeIfPresent<std::int64_t>("length"),
      .displayName = d.decodeIfPresent<std::string>("displayName"),
      .description = d.decodeIfPresent<std::string>("description"),
      .value = d.decodeIfPresent<std::string>("value"),
  };
}

void Coding<TemplateVariable>::encode(Encoder& e, const TemplateVariable& variable) {
  // Makes the value a mapping before any key is written, so a variable with no fields set is still
  // written as an empty object.
  e.encodeEmptyMapping();
  e.encodeIfPresent("source", variable.source);
  e.encodeIfPresent("length", variable.length);
  e.encodeIfPresent("displayName", variable.displayName);
  e.encodeIfPresent("description", variable.description);
  e.encodeIfPresent("value", variable.value);
}

}  // namespace mirn
