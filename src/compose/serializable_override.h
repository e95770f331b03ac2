// What an instance's file holds: its override document and the tags of the
// override's services.
#pragma once

#include <map>
#include <string>

#include "compose/mirn_compose.h"
#include "compose/service_property_tags.h"

namespace mirn {

struct SerializableOverride {
  MirnCompose compose;
  // By service name.
  std::map<std::string, ServicePropertyTags> tags;

  friend bool operator==(const SerializableOverride&, const SerializableOverride&) = default;
};

}  // namespace mirn
