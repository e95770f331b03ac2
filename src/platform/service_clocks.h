// The time sources of a long-lived component, behind one interface so tests
// can move time by hand: the wall clock for timestamps, the continuous clock
// for deadlines, and pauses on the continuous clock.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "platform/clocks.h"

namespace mirn {

class ServiceClocks {
 public:
  virtual ~ServiceClocks() = default;

  virtual WallClock::time_point wallNow() const = 0;
  virtual ContinuousClock::time_point continuousNow() const = 0;
  // Resumes on the awaiting coroutine's executor once `duration` has passed
  // on the continuous clock; throws operation_aborted when cancelled.
  virtual asio::awaitable<void> sleep(ContinuousClock::duration duration) = 0;
};

// The system's clocks, with pauses on an asio timer of the continuous clock.
std::shared_ptr<ServiceClocks> systemClocks();

}  // namespace mirn
