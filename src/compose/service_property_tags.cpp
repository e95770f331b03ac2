/*
 * Looks up, changes and scans a service's tags through one table of keys and member pointers, so
 * key texts are compared in a single place and each method covers exactly the properties the table
 * lists.
 */
#include "compose/service_property_tags.h"

#include <algorithm>

namespace mirn {

namespace {

// The result points into the static table, so it stays valid after the call; null means the key is
// not taggable. "working_dir" is found, "workingDir" is not.
const ServicePropertyTags::YamlKey* findYamlKey(std::string_view yamlKey) {
  const auto& table = ServicePropertyTags::yamlKeys;
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const ServicePropertyTags::YamlKey& entry) { return entry.yamlKey == yamlKey; });
  return found == table.end() ? nullptr : &*found;
}

}  // namespace

// Built from constants only, so it is ready before any code runs.
const std::array<ServicePropertyTags::YamlKey, 10> ServicePropertyTags::yamlKeys = {{
    {"image", &ServicePropertyTags::image},
    {"command", &ServicePropertyTags::command},
    {"working_dir", &ServicePropertyTags::workingDir},
    {"user", &ServicePropertyTags::user},
    {"environment", &ServicePropertyTags::environment},
    {"volumes", &ServicePropertyTags::volumes},
    {"ports", &ServicePropertyTags::ports},
    {"depends_on", &ServicePropertyTags::dependsOn},
    {"healthcheck", &ServicePropertyTags::healthcheck},
    {"deploy", &ServicePropertyTags::deploy},
}};

bool ServicePropertyTags::isTaggableKey(std::string_view yamlKey) { return findYamlKey(yamlKey) != nullptr; }

std::optional<ComposeTag> ServicePropertyTags::tag(std::string_view yamlKey) const {
  const YamlKey* entry = findYamlKey(yamlKey);
  // An unknown key and a taggable key with no tag set both give nothing; isTaggableKey tells them
  // apart.
  return entry ? this->*(entry->field) : std::nullopt;
}

void ServicePropertyTags::setTag(std::optional<ComposeTag> tag, std::string_view yamlKey) {
  if (const YamlKey* entry = findYamlKey(yamlKey)) this->*(entry->field) = tag;
}

bool ServicePropertyTags::hasAnyTag() const {
  return std::any_of(yamlKeys.begin(), yamlKeys.end(),
                     [this](const YamlKey& entry) { return (this->*(entry.field)).has_value(); });
}

}  // namespace mirn
