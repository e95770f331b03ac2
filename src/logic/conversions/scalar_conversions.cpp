#include "logic/conversions/scalar_conversions.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/raw_enum.h"
#include "wire/enum_reading.h"

namespace mirn {

// Whole seconds and the fraction are converted apart: a nanosecond count of
// today's times does not fit a double's 53 bits.
double toProtoTime(Date date) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch());
  const auto fraction = std::chrono::duration<double>(date.time_since_epoch() - whole);
  return static_cast<double>(whole.count()) + fraction.count();
}

// A double holds today's times to about a quarter of a microsecond, so the
// time is read to the nearest microsecond: every time with whole
// microseconds comes back exactly as it was written.
Date fromProtoTime(double seconds) {
  const double whole = std::floor(seconds);
  const auto fraction = std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds - whole));
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                                                         fraction));
}

std::int32_t toProtoInt32(std::int64_t value) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value < lowest ? lowest : (value > highest ? highest : value));
}

std::string toProto(ExposedPort::TransportProtocol protocol) { return std::string(rawValue(protocol)); }

ExposedPort::TransportProtocol transportProtocolFromProto(std::string_view text) {
  return wire::isUdp(text) ? ExposedPort::TransportProtocol::udp : ExposedPort::TransportProtocol::tcp;
}

}  // namespace mirn
