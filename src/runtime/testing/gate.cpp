/*
 * Parks threads on one condition variable that signals both openings and changes of the parked
 * count, so `pass` and `waitUntilParked` can wake each other.
 */
#include "runtime/testing/gate.h"

namespace mirn::runtime::testing {

void Gate::close() {
  const std::lock_guard lock(mutex_);
  open_ = false;
}

void Gate::open() {
  {
    const std::lock_guard lock(mutex_);
    open_ = true;
    ++generation_;
  }
  changed_.notify_all();
}

void Gate::pass() { pass(std::stop_token()); }

bool Gate::pass(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (open_) return true;
  ++parked_;
  changed_.notify_all();
  // Waiting for a new generation rather than for `open_` frees this call even if `close` follows
  // `open` before it wakes: parked at 3, it sees 4 and leaves.
  const auto generation = generation_;
  const bool opened = changed_.wait(lock, stop, [&] { return generation_ != generation; });
  --parked_;
  changed_.notify_all();
  return opened;
}

void Gate::waitUntilParked(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return parked_ >= count; });
}

std::size_t Gate::parked() const {
  const std::lock_guard lock(mutex_);
  return parked_;
}

}  // namespace mirn::runtime::testing
