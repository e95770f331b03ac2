// How the instance manager turns a container's CPU time into a percentage.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/coding.h"

namespace mirn {

// One reading of a container's total CPU time.
struct CpuReading {
  std::uint64_t usageUsec = 0;
  Date at;
  friend bool operator==(const CpuReading&, const CpuReading&) = default;
};

// The percentage of one CPU that `current` shows since `previous`, without
// an upper bound (two busy CPUs read about 200). 0 for the first reading, for
// a counter that went down (the container restarted), when no time passed,
// and for anything that is not a number.
double cpuUsagePercent(const std::optional<CpuReading>& previous, const CpuReading& current);

}  // namespace mirn
