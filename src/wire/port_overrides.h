#pragma once

#include "models/exposed_port.h"

#include <google/protobuf/map.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirn::wire {

// One entry of a port-override map: the host port that replaces the
// template's host port for one container port of one service.
struct PortOverride {
  std::string service;
  std::uint16_t containerPort;
  ExposedPort::TransportProtocol protocol;
  std::uint16_t hostPort;

  friend bool operator==(const PortOverride&, const PortOverride&) = default;
};

enum class PortOverrideErrorKind { containerPortOutOfRange, hostPortOutOfRange };

// A well-formed port key whose container port, or whose host port, is not a
// port number. Narrowed to 16 bits it would silently forward another port.
class PortOverrideError : public std::runtime_error {
 public:
  PortOverrideError(PortOverrideErrorKind kind, std::int64_t port);

  PortOverrideErrorKind kind() const { return kind_; }
  std::int64_t port() const { return port_; }

 private:
  PortOverrideErrorKind kind_;
  std::int64_t port_;
};

// The key of a port-override map: "<service>/<container port>/<tcp|udp>",
// such as "web/80/tcp".
std::string portKey(std::string_view service, std::int64_t containerPort,
                    ExposedPort::TransportProtocol protocol);

// The entries of a port-override map in ascending key order. A key is split
// at every "/" with empty parts left out; exactly three parts must remain,
// the second a decimal integer (a sign allowed) and the third exactly "tcp"
// or "udp". Other keys are dropped silently. A well-formed key whose
// container port or host port lies outside 1-65535 throws PortOverrideError.
std::vector<PortOverride> readPortOverrides(
    const google::protobuf::Map<std::string, std::int32_t>& overrides);
// The same rules for a map the engine holds.
std::vector<PortOverride> readPortOverrides(const std::map<std::string, std::int32_t>& overrides);

}  // namespace mirn::wire
