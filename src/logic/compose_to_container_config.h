// Compose services turned into the engine's container configurations. Values
// are copied as written: variables are not substituted and per-instance
// overrides are not applied. Every conversion makes new ids.
#pragma once

#include <string>
#include <vector>

#include "compose/compose_service.h"
#include "compose/mirn_compose_protocol.h"
#include "compose/named_services.h"
#include "models/container_config.h"

namespace mirn {

// One service under its name. Throws ComposeConversionError::missingImage
// when the service names no image.
ContainerConfig toContainerConfig(const ComposeServiceProtocol& service, const std::string& name);

// Every service of a parsed or merged document, in name order (code-point
// order of the normalised names). The first service without an image fails
// the whole conversion.
template <ComposeServiceType S>
std::vector<ContainerConfig> toContainerConfigs(const MirnComposeProtocol<S>& document) {
  std::vector<ContainerConfig> configs;
  for (const auto& named : servicesInNameOrder(document.services())) {
    configs.push_back(toContainerConfig(named.service, named.name));
  }
  return configs;
}

// A CPU count as compose writes it: the whole text read as a C-locale
// floating-point number (decimal, hexadecimal, infinity or not-a-number forms).
// Nothing for an empty text, leading white space, anything left over, or a
// value beyond the range of a double.
std::optional<double> parseCpuCount(const std::string& text);

}  // namespace mirn
