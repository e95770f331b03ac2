/*
 * Reads the real clocks and pauses on a timer; the object holds no state, so every call can hand
 * out a new one.
 */
#include "platform/service_clocks.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mirn {
namespace {

class SystemClocks final : public ServiceClocks {
 public:
  WallClock::time_point wallNow() const override { return WallClock::now(); }
  ContinuousClock::time_point continuousNow() const override { return ContinuousClock::now(); }
  asio::awaitable<void> sleep(ContinuousClock::duration duration) override {
    // The timer lives in the coroutine's frame, so it outlasts the wait and is cancelled if the
    // frame is destroyed.
    asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<ServiceClocks> systemClocks() { return std::make_shared<SystemClocks>(); }

}  // namespace mirn
