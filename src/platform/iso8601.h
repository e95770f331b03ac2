// Internet date-times (RFC 3339) for timestamps kept as text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding.h"

namespace mirn {

// "2025-03-01T09:30:00Z": UTC, whole seconds (a fraction is dropped).
std::string formatIso8601(Date date);

// "2025-03-01T09:30:00.123Z": UTC with milliseconds (truncated, not rounded).
std::string formatIso8601Milliseconds(Date date);

// An instant to the microsecond, which holds every date from year 0000 to
// 9999; a Date holds a nanosecond count and so only about 1678 to 2262.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction, then "Z" or an offset
// "+HH:MM" / "-HH:MM". Anything else gives nothing.
std::optional<Instant> parseIso8601Instant(std::string_view text);

// The Date of `instant`, or nothing when it lies beyond what a Date holds:
// such a date is never wrapped round into another one.
std::optional<Date> dateFromInstant(Instant instant);

// parseIso8601Instant, then dateFromInstant.
std::optional<Date> parseIso8601(std::string_view text);

// Seconds since 1970 with fraction, and back; both keep microseconds. A count
// that is not finite or lies beyond what a Date holds gives nothing.
double secondsSince1970(Date date);
std::optional<Date> dateFromSecondsSince1970(double seconds);

}  // namespace mirn
