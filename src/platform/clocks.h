// Clocks: a continuous clock for deadlines and pauses, and the wall clock for
// timestamps.
#pragma once

#include <chrono>

namespace mirn {

// Monotonic time that keeps counting through system suspend (CLOCK_BOOTTIME),
// so a deadline set before a suspend is not stretched by it. Usable with
// std::chrono and asio::basic_waitable_timer.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using WallClock = std::chrono::system_clock;

}  // namespace mirn
