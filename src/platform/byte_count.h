// Byte counts as short texts for people ("1.5 MB", "1.23 GB").
#pragma once

#include <cstdint>
#include <string>

namespace mirn {

enum class ByteCountStyle {
  memory,  // units in powers of 1024: KB, MB, GB, TB, PB, EB
  file,    // units in powers of 1000: kB, MB, GB, TB, PB, EB
};

// Below one unit the count is spelled out ("0 bytes", "1 byte"). Otherwise
// the largest unit of which there is at least one, with no fraction for
// kilobytes, one digit for megabytes and two from gigabytes up; rounded half
// away from zero, without trailing zeros, and moved to the next unit when the
// rounding reaches the unit's base.
std::string formatByteCount(std::uint64_t bytes, ByteCountStyle style);

}  // namespace mirn
