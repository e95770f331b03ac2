// Building override tags and documents briefly in tests.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "compose/mirn_compose.h"
#include "compose/service_property_tags.h"
#include "yaml_support.h"

namespace mirn::testing_support {

using TagMap = std::map<std::string, ServicePropertyTags>;

// Tags set by YAML key, as in {{"ports", ComposeTag::reset}}.
inline ServicePropertyTags tagsOf(std::initializer_list<std::pair<const char*, ComposeTag>> tags) {
  ServicePropertyTags result;
  for (const auto& [yamlKey, tag] : tags) result.setTag(tag, yamlKey);
  return result;
}

// A document from the YAML of its "services" mapping only.
inline MirnCompose servicesFromYaml(const std::string& services) {
  return fromYaml<MirnCompose>("services: " + services + "\n");
}

}  // namespace mirn::testing_support
