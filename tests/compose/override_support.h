// Building override tags and documents briefly in tests, and reading merged services.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "compose/compose_service_protocol.h"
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

// Every merged property at once, as a plain service.
inline ComposeService snapshot(const ComposeServiceProtocol& service) {
  return ComposeService(service.image(), service.command(), service.workingDir(), service.user(),
                        service.environment(), service.volumes(), service.ports(), service.dependsOn(),
                        service.healthcheck(), service.deploy(), service.xMirn());
}

}  // namespace mirn::testing_support
