#include "compose/port_spec.h"

#include <vector>

#include "compose/split_text.h"
#include "platform/decimal_integer.h"

namespace mirn {

namespace {

// The container part: the last of the ":" parts. With three or more parts
// the ones in front of the host port (an address, IPv6 pieces included) are
// not needed here.
std::string_view containerPart(std::string_view text) {
  const auto parts = splitDroppingEmpty(text, ':');
  return parts.empty() ? std::string_view{} : parts.back();
}

}  // namespace

std::optional<std::int64_t> PortSpec::hostPort() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':');
  if (parts.size() < 2) return std::nullopt;
  return parseDecimalInteger(parts[parts.size() - 2]);
}

std::optional<std::string> PortSpec::hostAddress() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':');
  if (parts.size() < 3) return std::nullopt;
  std::string address(parts.front());
  for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
    address += ':';
    address += parts[i];
  }
  return address;
}

std::int64_t PortSpec::containerPort() const {
  const std::string_view part = containerPart(rawValue_);
  const auto pieces = splitDroppingEmpty(part, '/');
  return parseDecimalInteger(pieces.empty() ? part : pieces.front()).value_or(0);
}

TransportProtocol PortSpec::transportProtocol() const {
  const auto pieces = splitDroppingEmpty(containerPart(rawValue_), '/');
  return pieces.size() >= 2 && pieces[1] == "udp" ? TransportProtocol::udp : TransportProtocol::tcp;
}

}  // namespace mirn
