// Compose durations and memory sizes. Both give nothing for a text outside
// their grammar, and the caller falls back to its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirn {

// Seconds. Spaces and tabs around the text are ignored. The text is a whole
// number of seconds with an optional sign ("45", "-5"), or an optional sign
// followed by one or more groups of a number (digits, optionally a point and
// more digits) and a lower-case unit out of h, m, s, ms, us, µs and ns: "30s",
// "1m30s", "1.5s", "500ms". The total is rounded up in magnitude to whole
// seconds, so a positive duration never becomes 0, and then signed. A total
// outside the signed 64-bit range gives nothing.
std::optional<std::int64_t> parseDurationString(std::string_view text);

// Megabytes. Spaces and tabs around the text are ignored. A whole number with
// an optional sign, followed by nothing (megabytes), "M" or "m" (megabytes),
// or "G" or "g" (1,024 megabytes each). A size outside the signed 64-bit
// range gives nothing.
std::optional<std::int64_t> parseMemoryString(std::string_view text);

}  // namespace mirn
