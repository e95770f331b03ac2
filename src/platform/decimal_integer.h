// Decimal integers written as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirn {

// An optional "+" or "-", then one or more ASCII digits and nothing else,
// within the signed 64-bit range. Anything else gives nothing.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// `value` times `factor`, or nothing when the product leaves the signed
// 64-bit range.
std::optional<std::int64_t> checkedMultiply(std::int64_t value, std::int64_t factor);

}  // namespace mirn
