#include "logic/conversions/scalar_conversions.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/iso8601.h"
#include "platform/raw_enum.h"
#include "wire/enum_reading.h"

namespace mirn {

// Whole seconds and the fraction are converted apart: a nanosecond count of
// today's times does not fit a double's 53 bits. The whole seconds are
// rounded down, found by truncation first: the earliest Date rounded down is
// a second that no nanosecond count holds.
double toProtoTime(Date date) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
  auto rest = date.time_since_epoch() - whole;
  if (rest < Date::duration::zero()) {
    whole -= std::chrono::seconds(1);
    rest += std::chrono::seconds(1);
  }
  return static_cast<double>(whole.count()) + std::chrono::duration<double>(rest).count();
}

// A double holds today's times to about a quarter of a microsecond, so the
// time is read to the nearest microsecond: every time with whole
// microseconds comes back exactly as it was written. A peer's number that is
// not a time at all reads as the epoch (NaN) or as the nearest end of what a
// Date holds (about 1677 and 2262), never as some other time.
Date fromProtoTime(double seconds) {
  if (std::isnan(seconds)) return Date{};
  // Well beyond a Date's ends, and within reach of a 64-bit microsecond count.
  constexpr double kFarBeyond = 1e12;
  if (seconds > kFarBeyond) return Date::max();
  if (seconds < -kFarBeyond) return Date::min();
  const double whole = std::floor(seconds);
  const auto fraction = std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds - whole));
  const Instant instant{std::chrono::seconds(static_cast<std::int64_t>(whole)) + fraction};
  if (const auto date = dateFromInstant(instant)) return *date;
  return seconds < 0 ? Date::min() : Date::max();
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
