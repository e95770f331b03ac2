#include "logic/conversions/scalar_conversions.h"

#include <chrono>
#include <limits>

namespace mirn {

double toProtoTime(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

Date fromProtoTime(double seconds) {
  return Date(std::chrono::round<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::int32_t toProtoInt32(std::int64_t value) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value < lowest ? lowest : (value > highest ? highest : value));
}

std::string toProto(ExposedPort::TransportProtocol protocol) {
  return protocol == ExposedPort::TransportProtocol::udp ? "udp" : "tcp";
}

ExposedPort::TransportProtocol transportProtocolFromProto(std::string_view text) {
  return text == "udp" ? ExposedPort::TransportProtocol::udp : ExposedPort::TransportProtocol::tcp;
}

}  // namespace mirn
