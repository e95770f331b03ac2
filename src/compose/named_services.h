// Views of a document's services by name: in name order, and in start levels
// by their dependencies. Shared by parsed and merged documents.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "compose/mirn_compose_protocol.h"
#include "models/dependency_levels.h"
#include "platform/unicode.h"

namespace mirn {

template <ComposeServiceType S>
struct NamedService {
  std::string name;
  S service;

  friend bool operator==(const NamedService&, const NamedService&) = default;
};

// Ascending by code point after NFC ("Web" before "api").
template <ComposeServiceType S>
std::vector<NamedService<S>> servicesInNameOrder(const std::map<std::string, S>& services) {
  std::vector<NamedService<S>> named;
  named.reserve(services.size());
  for (const auto& [name, service] : services) named.push_back({name, service});
  std::stable_sort(named.begin(), named.end(),
                   [](const NamedService<S>& a, const NamedService<S>& b) { return codePointLess(a.name, b.name); });
  return named;
}

// Start levels in name order within each level; services that never become
// ready (a missing dependency, a cycle) share the last level.
template <ComposeServiceType S>
std::vector<std::vector<NamedService<S>>> servicesInDependencyLevels(const std::map<std::string, S>& services) {
  return groupedByDependencyLevel(
      servicesInNameOrder(services), [](const NamedService<S>& named) { return named.name; },
      [](const NamedService<S>& named) { return named.service.dependsOn().value_or(std::vector<std::string>{}); });
}

}  // namespace mirn
