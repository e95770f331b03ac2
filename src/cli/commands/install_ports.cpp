/*
 * Turns port texts into host-port overrides for single service ports, and a compose document's
 * ports into a request for the port allocator. Both walk the ordered services, take a service that
 * declares no ports as one with an empty list, and translate the compose protocol into the
 * allocator's.
 */
#include "cli/commands/install_ports.h"

#include <limits>
#include <optional>

#include "cli/cli_error.h"
#include "cli/port_mapping.h"
#include "compose/mirn_compose.h"
#include "logic/text_join.h"
#include "wire/port_overrides.h"

namespace mirn::cli {

namespace {

// Any protocol other than udp becomes tcp.
ExposedPort::TransportProtocol exposedProtocol(TransportProtocol protocol) {
  return protocol == TransportProtocol::udp ? ExposedPort::TransportProtocol::udp
                                            : ExposedPort::TransportProtocol::tcp;
}

struct HostPortMapping {
  std::int64_t containerPort;
  std::int32_t hostPort;
};

// The host port is read as a 32-bit number: beyond that it is no number.
HostPortMapping parseMapping(const std::string& text) {
  const auto parsed = readPortMapping(text);
  // Must come before the cast below, which would otherwise change the value. It also picks the
  // error: 3000000000 is above 2147483647 and counts as a malformed text, while 70000 fits in 32
  // bits and is reported as out of range.
  if (!parsed || parsed->hostPort < std::numeric_limits<std::int32_t>::min() ||
      parsed->hostPort > std::numeric_limits<std::int32_t>::max()) {
    throw invalidPortFormat(text);
  }
  if (!isHostPortInRange(parsed->hostPort)) throw hostPortOutOfRange(parsed->hostPort);
  return {parsed->containerPort, static_cast<std::int32_t>(parsed->hostPort)};
}

}  // namespace

PortOverrides parsePortOverrides(const std::vector<std::string>& texts, const MirnCompose& compose) {
  PortOverrides overrides;
  const auto services = compose.orderedServices();
  for (const auto& text : texts) {
    const auto mapping = parseMapping(text);
    bool matched = false;
    // Gathered anew for each text and used only in the error, where it reads like "db:5432,
    // web:80".
    std::vector<std::string> available;
    for (const auto& [name, service] : services) {
      for (const auto& port : service.ports().value_or(std::vector<PortSpec>{})) {
        available.push_back(name + ":" + std::to_string(port.containerPort()));
        if (port.containerPort() != mapping.containerPort) continue;
        // No break after a match: with 53:5353, a service that exposes 53 over both tcp and udp
        // has both set to 5353, and so does any other service exposing 53.
        overrides[wire::portKey(name, port.containerPort(), exposedProtocol(port.transportProtocol()))] = mapping.hostPort;
        matched = true;
      }
    }
    if (!matched) {
      throw UsageError("No container exposes port " + std::to_string(mapping.containerPort) +
                       ". Available: " + joined(available, ", "));
    }
  }
  return overrides;
}

std::vector<ServicePorts> randomPortRequest(const MirnCompose& compose) {
  std::vector<ServicePorts> request;
  for (const auto& [name, service] : compose.orderedServices()) {
    // A service without ports still gets its entry, with an empty port list.
    ServicePorts entry{name, {}};
    for (const auto& port : service.ports().value_or(std::vector<PortSpec>{})) {
      entry.exposedPorts.push_back(
          ExposedPort{port.containerPort(), port.hostPort(), exposedProtocol(port.transportProtocol()), std::nullopt});
    }
    request.push_back(std::move(entry));
  }
  return request;
}

}  // namespace mirn::cli
