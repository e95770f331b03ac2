// A function template over the read-only document views, standing in for the
// code that reads parsed and merged documents alike.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compose/mirn_compose_protocol.h"
#include "compose/named_services.h"
#include "compose/value_grammars.h"

namespace mirn::testing_support {

// Code written against the read-only views, as the conversion into container
// configurations is: one line per service in name order.
template <ComposeServiceType S>
std::vector<std::string> summarize(const MirnComposeProtocol<S>& compose) {
  std::vector<std::string> lines;
  for (const auto& [name, service] : servicesInNameOrder(compose.services())) {
    const ComposeServiceProtocol& view = service;
    std::string line = name + " " + (view.image() ? view.image()->canonicalReference() : "-");
    for (const auto& port : view.ports().value_or(std::vector<PortSpec>{})) {
      if (port.containerPort() > 0) {
        line += " " + std::to_string(port.hostPort().value_or(0)) + "->" + std::to_string(port.containerPort()) +
                "/" + std::string(rawValue(port.transportProtocol()));
      }
    }
    for (const auto& volume : view.volumes().value_or(std::vector<VolumeSpec>{})) {
      line += " " + volume.hostPath() + (volume.readOnly() ? "=ro" : "=rw");
    }
    line += " env=" + std::to_string(view.environment().value_or(std::map<std::string, std::string>{}).size());
    if (const auto check = view.healthcheck()) {
      const auto config = check->toHealthCheckConfig();
      line += " check=" + (config ? std::to_string(config->intervalSeconds) : std::string("none"));
    }
    if (const auto deploy = view.deploy(); deploy && deploy->resources && deploy->resources->limits) {
      line += " mem=" + std::to_string(parseMemoryString(deploy->resources->limits->memory.value_or("")).value_or(0));
    }
    if (const auto extensions = view.xMirn()) {
      line += " checks=" + std::to_string(extensions->healthChecks().value_or(std::vector<HealthCheckConfig>{}).size());
    }
    lines.push_back(line);
  }
  if (const auto xMirn = compose.xMirn(); xMirn && xMirn->variables) {
    lines.push_back("variables=" + std::to_string(xMirn->variables->size()));
  }
  return lines;
}

}  // namespace mirn::testing_support
