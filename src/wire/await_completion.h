// Bridges gRPC's callback API into asio coroutines.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace mirn::wire {

// Suspends the awaiting coroutine until the completion that `start` receives
// is called, exactly once and from any thread, and resumes the coroutine on
// its own executor with the value. When the coroutine gets a terminal
// cancellation while it waits, `onCancel` runs on that executor; it should
// make the completion come soon (by cancelling the call, for example).
// Cancellation slots are not thread-safe: a coroutine that can be cancelled
// must run on an executor that serialises its handlers (a strand or a single
// thread).
template <typename T, typename Start>
asio::awaitable<T> awaitCompletion(Start start, std::function<void()> onCancel = {}) {
  auto initiate = [start = std::move(start), onCancel = std::move(onCancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    const auto executor = asio::get_associated_executor(handler);
    if (onCancel && slot.is_connected()) {
      slot.assign([onCancel](const asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) onCancel();
      });
    }
    auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
    start([pending, executor, slot](T value) mutable {
      asio::post(executor, [pending, slot, value = std::move(value)]() mutable {
        if (slot.is_connected()) slot.clear();
        Handler resume = std::move(**pending);
        pending->reset();
        std::move(resume)(std::move(value));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

}  // namespace mirn::wire
