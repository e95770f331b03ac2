/*
 * Names a container port as text, converts it to and from its keyed form, and hashes it for
 * unordered containers. The hash and the defaulted equality of the struct work on the same fields
 * and have to stay in step.
 */
#include "models/exposed_port.h"

namespace mirn {

std::string portWithProtocol(std::int64_t port, ExposedPort::TransportProtocol protocol) {
  return std::to_string(port) + "/" + std::string(rawValue(protocol));
}

std::string ExposedPort::portKey() const {
  // Two ports with the same description share a key, whatever their numbers are.
  if (description) return *description;
  return portWithProtocol(containerPort, protocol_);
}

ExposedPort Coding<ExposedPort>::decode(const Decoder& d) {
  const auto containerPort = d.decode<std::int64_t>("containerPort");
  const auto hostPort = d.decodeIfPresent<std::int64_t>("hostPort");
  // A port without a protocol is read as tcp. Encoding then writes that out, so the key appears
  // after a round trip.
  const auto protocol =
      d.decodeIfPresent<ExposedPort::TransportProtocol>("protocol_").value_or(ExposedPort::TransportProtocol::tcp);
  auto description = d.decodeIfPresent<std::string>("description");
  return ExposedPort{
      .containerPort = containerPort,
      .hostPort = hostPort,
      .protocol_ = protocol,
      .description = std::move(description),
  };
}

void Coding<ExposedPort>::encode(Encoder& e, const ExposedPort& v) {
  e.encode("containerPort", v.containerPort);
  e.encodeIfPresent("hostPort", v.hostPort);
  e.encode("protocol_", v.protocol_);
  e.encodeIfPresent("description", v.description);
}

}  // namespace mirn

// A field added to ExposedPort belongs here only if equality compares it too; otherwise equal
// ports could hash differently.
std::size_t std::hash<mirn::ExposedPort>::operator()(const mirn::ExposedPort& port) const noexcept {
  // Boost's hash_combine: mixes each field into the running value.
  std::size_t seed = 0;
  // The shifts make the result depend on the order of the calls, so swapping two fields' values
  // normally changes the hash.
  const auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::int64_t>{}(port.containerPort));
  combine(std::hash<std::optional<std::int64_t>>{}(port.hostPort));
  combine(std::hash<mirn::ExposedPort::TransportProtocol>{}(port.protocol_));
  combine(std::hash<std::optional<std::string>>{}(port.description));
  return seed;
}
