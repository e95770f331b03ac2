/*
 * Translates a service's environment between one mapping and two collections, so that a null read
 * as a removal is written back as null.
 */
#include "compose/environment_variables.h"

namespace mirn {

EnvironmentVariables Coding<EnvironmentVariables>::decode(const Decoder& d) {
  EnvironmentVariables result;
  for (const auto& name : d.keys()) {
    if (const auto value = d.childIfPresent(name)) {
      // Each branch takes the name out of the other collection, so a decoded result never holds a
      // name in both.
      result.values.insert_or_assign(name, value->decodeText());
      result.removals.erase(name);
    } else {
      result.removals.insert(name);
      result.values.erase(name);
    }
  }
  return result;
}

void Coding<EnvironmentVariables>::encode(Encoder& e, const EnvironmentVariables& v) {
  e.encodeEmptyMapping();
  for (const auto& [name, value] : v.values) {
    if (!v.removals.contains(name)) e.encode(name, value);
  }
  for (const auto& name : v.removals) e.child(name)->encodeNull();
}

}  // namespace mirn
