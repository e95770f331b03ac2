/*
 * Turns timestamps into text and back by way of two time types. Reading walks one position through
 * the text, which each helper moves only on success, then checks the calendar fields and builds an
 * Instant in microseconds. dateFromInstant is the one gate from there to the narrower Date, for
 * parsed text and for counts of seconds alike. Input that cannot be read or held comes back as an
 * empty optional.
 */
#include "platform/iso8601.h"

#include <cmath>
#include <cstdio>

namespace mirn {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Takes exactly `count` digits or fails with `pos` unmoved, though `value` may by then hold the
// digits read so far. Signs and spaces are no digits here, so "+123" does not pass as a year.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

}  // namespace

namespace {

// "YYYY-MM-DDTHH:MM:SS", then ".mmm" when asked, then "Z".
std::string formatUtc(Date date, bool withMilliseconds) {
  // floor rounds towards the past, where duration_cast would round towards zero. Half a second
  // before 1970 becomes second -1, printed as 1969-12-31T23:59:59 with 500 ms left over, so
  // neither the time of day nor the milliseconds turn negative.
  const auto wholeSeconds = std::chrono::floor<seconds>(date);
  const auto day = std::chrono::floor<days>(wholeSeconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{wholeSeconds - day};
  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  if (withMilliseconds) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date - wholeSeconds).count();
    length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%03d",
                            static_cast<int>(millis));
  }
  std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), "Z");
  return buffer;
}

}  // namespace

std::string formatIso8601(Date date) { return formatUtc(date, false); }

std::string formatIso8601Milliseconds(Date date) { return formatUtc(date, true); }

std::optional<Instant> parseIso8601Instant(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t micros = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the sixth are passed over, not rounded: .1234567 gives 123456. This also
      // keeps a fraction of any length from overflowing `micros`.
      if (digits < 6) {
        micros = micros * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Short fractions are filled up to microseconds: .5 has one digit and becomes 500000.
    for (; digits < 6; ++digits) micros *= 10;
    fraction = microseconds{micros};
  }
  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    int offsetHours, offsetMinutes;
    if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: -03:30 is -(10800 + 1800) = -12600 seconds.
    offset = seconds{sign * (offsetHours * 3600 + offsetMinutes * 60)};
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows the month lengths and leap years, so 30 February is refused. Second 60 is let
  // through for leap seconds, and the sum below carries it into the next minute: 23:59:60 becomes
  // 00:00:00 of the following day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto local = sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second};
  // Local time minus offset is UTC: 09:30+02:00 gives 07:30Z.
  return Instant{local - offset} + fraction;
}

std::optional<Date> dateFromInstant(Instant instant) {
  // The microseconds that a Date holds whole, rounded inwards at both ends.
  constexpr auto earliest = std::chrono::ceil<microseconds>(Date::min().time_since_epoch());
  constexpr auto latest = std::chrono::floor<microseconds>(Date::max().time_since_epoch());
  const auto sinceEpoch = instant.time_since_epoch();
  // The range has to be checked before the cast, which multiplies up to nanoseconds and would
  // overflow for a year such as 9999.
  if (sinceEpoch < earliest || sinceEpoch > latest) return std::nullopt;
  return Date{duration_cast<Date::duration>(sinceEpoch)};
}

std::optional<Date> parseIso8601(std::string_view text) {
  const auto instant = parseIso8601Instant(text);
  return instant ? dateFromInstant(*instant) : std::nullopt;
}

// Goes through whole microseconds, so anything finer is cut off before the division.
double secondsSince1970(Date date) {
  return static_cast<double>(duration_cast<microseconds>(date.time_since_epoch()).count()) / 1e6;
}

std::optional<Date> dateFromSecondsSince1970(double seconds) {
  // Far enough beyond a Date's range on either side that the microsecond
  // count below stays within 64 bits; dateFromInstant then draws the line.
  constexpr double limit = 1e12;
  // 1e12 seconds are 1e18 microseconds, below the 9.2e18 that 64 bits hold. NaN and infinity must
  // be gone before llround, which has no defined result for them.
  if (!std::isfinite(seconds) || std::fabs(seconds) > limit) return std::nullopt;
  // Rounding to the nearest microsecond undoes the small error of a decimal fraction held as a
  // double; truncation could land one microsecond lower.
  return dateFromInstant(Instant{microseconds{static_cast<std::int64_t>(std::llround(seconds * 1e6))}});
}

}  // namespace mirn
