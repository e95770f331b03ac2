// Clocks that move only when a test moves them: an advance releases every
// sleep whose deadline it reaches.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/async_stream.h"
#include "platform/service_clocks.h"

namespace mirn::testing {

// One mutex guards both times and the sleepers, so a test thread may advance while coroutines go
// to sleep on another. A sleep waits on a stream that never carries a value; finishing the stream
// is what wakes it.
class ManualClocks final : public ServiceClocks {
 public:
  WallClock::time_point wallNow() const override {
    const std::lock_guard lock(mutex_);
    return wall_;
  }
  ContinuousClock::time_point continuousNow() const override {
    const std::lock_guard lock(mutex_);
    return continuous_;
  }
  // A cancelled sleep is forgotten, so `sleeping()` counts only live ones.
  asio::awaitable<void> sleep(ContinuousClock::duration duration) override {
    auto [stream, continuation] = makeAsyncStream<std::monostate>();
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(mutex_);
      id = ++lastSleeper_;
      // The deadline counts from the moment the coroutine runs, not from the call of sleep(). Even
      // a sleep of zero waits for the next advance. The lock is released before the await, or
      // advance() could not take it.
      sleepers_.emplace(continuous_ + duration, Sleeper{id, continuation});
    }
    try {
      co_await stream.next();
    } catch (...) {
      forget(id);
      throw;
    }
  }

  // Moves both clocks on and wakes the sleeps that are due.
  void advance(ContinuousClock::duration duration) {
    std::vector<AsyncStreamContinuation<std::monostate>> due;
    {
      const std::lock_guard lock(mutex_);
      continuous_ += duration;
      wall_ += std::chrono::duration_cast<WallClock::duration>(duration);
      // upper_bound takes in deadlines equal to the new time: an advance of 2 s wakes a sleep of
      // exactly 2 s.
      const auto end = sleepers_.upper_bound(continuous_);
      for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(it->second.continuation);
      sleepers_.erase(sleepers_.begin(), end);
    }
    // The lock is released by now, since a woken caller may use the clocks again.
    for (const auto& sleeper : due) sleeper.finish();
  }
  std::size_t sleeping() const {
    const std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

 private:
  struct Sleeper {
    std::uint64_t id;
    AsyncStreamContinuation<std::monostate> continuation;
  };

  void forget(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    // Deadlines can be equal, so the id picks the entry; nothing happens if advance() has already
    // removed it.
    std::erase_if(sleepers_, [id](const auto& entry) { return entry.second.id == id; });
  }

  mutable std::mutex mutex_;
  WallClock::time_point wall_ = WallClock::time_point(std::chrono::seconds(1'750'000'000));
  ContinuousClock::time_point continuous_ = ContinuousClock::time_point(std::chrono::hours(1));
  std::multimap<ContinuousClock::time_point, Sleeper> sleepers_;
  std::uint64_t lastSleeper_ = 0;
};

}  // namespace mirn::testing
