// A host port whose forwarder failed to start.
#pragma once

#include <cstdint>
#include <string>

#include "models/exposed_port.h"
#include "platform/coding.h"

namespace mirn {

struct PortConflict {
  std::int64_t hostPort;
  std::string containerName;
  // Why the forwarder failed, for the user.
  std::string reason;
  ExposedPort::TransportProtocol protocol_;

  // "<host port>/<protocol>", for example "8080/udp".
  std::string id() const;

  friend bool operator==(const PortConflict&, const PortConflict&) = default;
};

// "protocol_" may be missing or null on decoding and then means tcp.
template <>
struct Coding<PortConflict> {
  static PortConflict decode(const Decoder& d);
  static void encode(Encoder& e, const PortConflict& v);
};

}  // namespace mirn
