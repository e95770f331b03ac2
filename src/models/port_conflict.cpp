/*
 * Converts a port conflict to and from its coded form and derives its id from the host port and
 * protocol.
 */
#include "models/port_conflict.h"

namespace mirn {

// The container and reason are not part of the id, so two conflicts on the same port and protocol
// share it.
std::string PortConflict::id() const { return portWithProtocol(hostPort, protocol_); }

PortConflict Coding<PortConflict>::decode(const Decoder& d) {
  const auto hostPort = d.decode<std::int64_t>("hostPort");
  auto containerName = d.decode<std::string>("containerName");
  auto reason = d.decode<std::string>("reason");
  // The one key with a fallback; the encoder still writes it for tcp.
  const auto protocol =
      d.decodeIfPresent<ExposedPort::TransportProtocol>("protocol_").value_or(ExposedPort::TransportProtocol::tcp);
  return PortConflict{hostPort, std::move(containerName), std::move(reason), protocol};
}

void Coding<PortConflict>::encode(Encoder& e, const PortConflict& v) {
  e.encode("hostPort", v.hostPort);
  e.encode("containerName", v.containerName);
  e.encode("reason", v.reason);
  e.encode("protocol_", v.protocol_);
}

}  // namespace mirn
