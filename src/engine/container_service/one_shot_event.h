// An event that is set once and waited for by one waiter. A wait that starts
// after the event was set completes at once. Safe from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <variant>

#include "platform/async_stream.h"

namespace mirn {

class OneShotEvent {
 public:
  void set() { pair_.continuation.finish(); }
  // Resumes on the awaiting coroutine's executor once the event is set;
  // throws operation_aborted when the wait is cancelled.
  asio::awaitable<void> wait() { co_await pair_.stream.next(); }

 private:
  AsyncStreamPair<std::monostate> pair_ = makeAsyncStream<std::monostate>();
};

}  // namespace mirn
