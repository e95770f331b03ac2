#include "cli/commands/install_ports.h"

#include <limits>
#include <optional>

#include "cli/cli_error.h"
#include "compose/mirn_compose.h"
#include "logic/text_join.h"
#include "platform/decimal_integer.h"
#include "wire/port_overrides.h"

namespace mirn::cli {

namespace {

ExposedPort::TransportProtocol exposedProtocol(TransportProtocol protocol) {
  return protocol == TransportProtocol::udp ? ExposedPort::TransportProtocol::udp
                                            : ExposedPort::TransportProtocol::tcp;
}

std::vector<std::string> nonEmptyPieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

struct PortMapping {
  std::int64_t containerPort;
  std::int32_t hostPort;
};

PortMapping parseMapping(const std::string& text) {
  const auto invalid = [&] {
    return UsageError("Invalid port format '" + text + "'. Expected containerPort:hostPort (e.g. 80:9090).");
  };
  const auto pieces = nonEmptyPieces(text, ':');
  if (pieces.size() != 2) throw invalid();
  const auto container = parseDecimalInteger(pieces[0]);
  const auto host = parseDecimalInteger(pieces[1]);
  // The host port is read as a 32-bit number: beyond that it is no number.
  if (!container || !host || *host < std::numeric_limits<std::int32_t>::min() ||
      *host > std::numeric_limits<std::int32_t>::max()) {
    throw invalid();
  }
  if (*host < 1 || *host > 65535) throw UsageError("Host port " + std::to_string(*host) + " out of range (1-65535).");
  return {*container, static_cast<std::int32_t>(*host)};
}

}  // namespace

PortOverrides parsePortOverrides(const std::vector<std::string>& texts, const MirnCompose& compose) {
  PortOverrides overrides;
  const auto services = compose.orderedServices();
  for (const auto& text : texts) {
    const auto mapping = parseMapping(text);
    bool matched = false;
    std::vector<std::string> available;
    for (const auto& [name, service] : services) {
      for (const auto& port : service.ports().value_or(std::vector<PortSpec>{})) {
        available.push_back(name + ":" + std::to_string(port.containerPort()));
        if (port.containerPort() != mapping.containerPort) continue;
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
