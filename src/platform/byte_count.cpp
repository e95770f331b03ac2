/*
 * Turns a byte count into a short text using integers only, so no floating-point error enters the
 * rounding. formatByteCount picks a unit, rounds to an integer scaled by that unit's digits and
 * moves up a unit when needed; withFraction then places the point.
 */
#include "platform/byte_count.h"

#include <array>
#include <string_view>

namespace mirn {
namespace {

// Wide enough for a byte count times 100 without overflow.
__extension__ using Wide = unsigned __int128;

constexpr std::array<std::string_view, 7> kMemoryUnits = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
constexpr std::array<std::string_view, 7> kFileUnits = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
// The index of EB. The largest 64-bit count is below 19 EB in either style, so no further unit is
// needed.
constexpr std::size_t kLargestUnit = 6;

unsigned fractionDigits(std::size_t unit) {
  if (unit == 1) return 0;
  if (unit == 2) return 1;
  return 2;
}

Wide power(Wide base, std::size_t exponent) {
  Wide result = 1;
  for (std::size_t i = 0; i < exponent; ++i) result *= base;
  return result;
}

std::string decimalText(Wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// `scaled` holds the value times 10^digits; trailing zeros and a bare point go.
std::string withFraction(Wide scaled, unsigned digits) {
  const Wide factor = power(10, digits);
  std::string text = decimalText(scaled / factor);
  // Adding the factor keeps leading zeros: 105 with two digits leaves 5, 5 + 100 reads "105", and
  // without its first character "05", giving "1.05".
  std::string fraction = digits == 0 ? std::string() : decimalText(scaled % factor + factor).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

std::string formatByteCount(std::uint64_t bytes, ByteCountStyle style) {
  const Wide base = style == ByteCountStyle::memory ? 1024 : 1000;
  const auto& units = style == ByteCountStyle::memory ? kMemoryUnits : kFileUnits;
  if (bytes < base) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");

  std::size_t unit = 1;
  while (unit < kLargestUnit && power(base, unit + 1) <= bytes) ++unit;
  for (;;) {
    const unsigned digits = fractionDigits(unit);
    const Wide divisor = power(base, unit);
    const Wide numerator = Wide{bytes} * power(10, digits);
    // Half away from zero: add half the divisor before the integer division.
    const Wide scaled = (numerator * 2 + divisor) / (divisor * 2);
    // 999999 bytes in file style round to 1000 kB, which reaches the base, so the next turn rounds
    // the original count again and gives "1 MB".
    if (scaled >= base * power(10, digits) && unit < kLargestUnit) {
      ++unit;
      continue;
    }
    return withFraction(scaled, digits) + " " + std::string(units[unit]);
  }
}

}  // namespace mirn
