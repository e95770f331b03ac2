#include "compose/value_grammars.h"

#include <array>
#include <limits>
#include <string>

#include "platform/decimal_integer.h"
#include "platform/unicode.h"

namespace mirn {

namespace {

// Sums of nanoseconds reach beyond 64 bits before they are turned into seconds.
__extension__ typedef __int128 Wide;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// Fraction digits beyond these only tell whether the rest is above zero.
constexpr std::size_t kFractionDigits = 18;
constexpr Wide kMaxNanoseconds = static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) * kNanosecondsPerSecond;

struct DurationUnit {
  std::string_view suffix;
  std::int64_t nanoseconds;
};

// Longer suffixes first, so "ms" is not read as "m" followed by "s".
constexpr std::array kDurationUnits = {
    DurationUnit{"ms", 1'000'000},        DurationUnit{"us", 1'000},     DurationUnit{"\xc2\xb5s", 1'000},
    DurationUnit{"\xce\xbcs", 1'000},     DurationUnit{"ns", 1},         DurationUnit{"h", 3'600'000'000'000},
    DurationUnit{"m", 60'000'000'000},    DurationUnit{"s", 1'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view takeDigits(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && isDigit(text[count])) ++count;
  const std::string_view digits = text.substr(0, count);
  text.remove_prefix(count);
  return digits;
}

// The digits as a number, or nothing beyond the bound.
std::optional<Wide> wideValue(std::string_view digits) {
  Wide value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMaxNanoseconds) return std::nullopt;
  }
  return value;
}

// One group "<digits>[.<digits>]<unit>" in nanoseconds, rounded up; nothing
// when the text does not start with one.
std::optional<Wide> takeGroup(std::string_view& text) {
  const std::string_view whole = takeDigits(text);
  if (whole.empty()) return std::nullopt;
  std::string_view fraction;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    fraction = takeDigits(text);
    if (fraction.empty()) return std::nullopt;
  }
  for (const DurationUnit& unit : kDurationUnits) {
    if (!text.starts_with(unit.suffix)) continue;
    text.remove_prefix(unit.suffix.size());
    const auto wholeValue = wideValue(whole);
    if (!wholeValue || *wholeValue > kMaxNanoseconds / unit.nanoseconds) return std::nullopt;
    Wide total = *wholeValue * unit.nanoseconds;
    if (!fraction.empty()) {
      const std::string_view kept = fraction.substr(0, kFractionDigits);
      const bool restAboveZero = fraction.substr(kept.size()).find_first_not_of('0') != std::string_view::npos;
      Wide scale = 1;
      for (std::size_t i = 0; i < kept.size(); ++i) scale *= 10;
      const Wide numerator = *wideValue(kept) * unit.nanoseconds + (restAboveZero ? 1 : 0);
      total += (numerator + scale - 1) / scale;
    }
    return total;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseDurationGroups(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  Wide nanoseconds = 0;
  while (!text.empty()) {
    const auto group = takeGroup(text);
    if (!group) return std::nullopt;
    nanoseconds += *group;
    if (nanoseconds > kMaxNanoseconds) return std::nullopt;
  }
  const auto seconds = static_cast<std::int64_t>((nanoseconds + kNanosecondsPerSecond - 1) / kNanosecondsPerSecond);
  return negative ? -seconds : seconds;
}

// "<digits>.<digits>" units of `megabytesPerUnit` megabytes, rounded down
// to whole megabytes; nothing when that leaves no megabyte at all, or for
// any other text.
std::optional<std::int64_t> fractionalMegabytes(std::string_view text, std::int64_t megabytesPerUnit) {
  const std::string_view whole = takeDigits(text);
  if (whole.empty() || text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  const std::string_view fraction = takeDigits(text);
  if (fraction.empty() || !text.empty()) return std::nullopt;
  const auto wholeValue = wideValue(whole);
  if (!wholeValue) return std::nullopt;
  // A whole number of megabytes has at most as many decimals as the unit
  // has factors of two (1024 = 2^10), so the digits kept decide the floor.
  const std::string_view kept = fraction.substr(0, kFractionDigits);
  Wide scale = 1;
  for (std::size_t i = 0; i < kept.size(); ++i) scale *= 10;
  const Wide megabytes = *wholeValue * megabytesPerUnit + *wideValue(kept) * megabytesPerUnit / scale;
  if (megabytes == 0 || megabytes > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(megabytes);
}

}  // namespace

std::optional<std::int64_t> parseDurationString(std::string_view text) {
  const std::string trimmed = trimSpacesAndTabs(text);
  if (const auto seconds = parseDecimalInteger(trimmed)) return seconds;
  return parseDurationGroups(trimmed);
}

std::optional<std::int64_t> parseMemoryString(std::string_view text) {
  const std::string trimmed = trimSpacesAndTabs(text);
  if (trimmed.empty()) return std::nullopt;
  const char last = trimmed.back();
  const std::string_view number = std::string_view(trimmed).substr(0, trimmed.size() - 1);
  if (last == 'M' || last == 'm') {
    if (const auto megabytes = parseDecimalInteger(number)) return megabytes;
    return fractionalMegabytes(number, 1);
  }
  if (last == 'G' || last == 'g') {
    if (const auto gigabytes = parseDecimalInteger(number)) return checkedMultiply(*gigabytes, 1024);
    return fractionalMegabytes(number, 1024);
  }
  return parseDecimalInteger(trimmed);
}

}  // namespace mirn
