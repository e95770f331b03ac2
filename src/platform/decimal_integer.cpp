/*
 * Wraps `std::from_chars` and the overflow-checking builtin so that bad or oversized input gives
 * an empty optional, not a wrong number.
 */
#include "platform/decimal_integer.h"

#include <charconv>

namespace mirn {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  // from_chars takes a "-" but not a "+", and no sign before a sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and parse as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12a" stops at the "a".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> checkedMultiply(std::int64_t value, std::int64_t factor) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product)) return std::nullopt;
  return product;
}

}  // namespace mirn
