// Clean-up that must run to its end, also when the coroutine that needs it is
// being cancelled.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace mirn {

// Runs `work` on `executor` where no cancellation of the awaiting coroutine
// reaches it. A co_await checks for an earlier cancellation before it
// suspends, so await the result with `asio::this_coro::throw_if_cancelled`
// turned off: otherwise the check throws and `work` runs on unawaited.
template <class T>
asio::awaitable<T> spawnShielded(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  return asio::co_spawn(executor, std::move(work),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace mirn
