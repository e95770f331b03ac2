// Operations of the engine's gRPC service that must not stop half-way when
// their client goes away. The router cancels a call's coroutine then, and the
// cancellation reaches every operation the coroutine awaits; an instance
// start, stop or removal, or the wait for a process, must instead run to its
// end, and only its reply is dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace mirn {

// Runs `operation` as a coroutine of its own on the awaiting coroutine's
// executor, out of reach of the awaiting coroutine's cancellation, and
// awaits its result or error. A coroutine cancelled before it gets here
// fails at this co_await like at any other, and starts nothing.
template <class T>
asio::awaitable<T> runDetached(asio::awaitable<T> operation) {
  const auto executor = co_await asio::this_coro::executor;
  // An unconnected slot: no cancellation reaches the spawned coroutine.
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(executor, std::move(operation), std::move(uncancellable));
  } else {
    // co_spawn hands a failed coroutine's handler a default-constructed value.
    auto wrapInOptional = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    std::optional<T> result = co_await asio::co_spawn(executor, wrapInOptional(std::move(operation)), std::move(uncancellable));
    co_return std::move(*result);
  }
}

}  // namespace mirn
