// The tasks that feed the instance manager's subscription streams; included
// by the files that hand such streams out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "logic/cancellable_task.h"
#include "platform/async_stream.h"

namespace mirn::subscription_tasks {

// Feeds `out` from `forward` in a task of its own, which ends when the
// subscriber's stream ends: the termination hook cancels the task, and the
// inner subscription ends with the task's frame. The hook may run on any
// thread, so it only signals the task.
template <class T, class Forward>
AsyncStream<T> forwardedStream(const asio::any_io_executor& executor, Forward forward) {
  auto [stream, continuation] = makeAsyncStream<T>();
  const auto task = CancellableTask::spawn(executor, forward(continuation));
  continuation.onTermination([weak = std::weak_ptr(task)](StreamTermination) {
    if (const auto running = weak.lock()) running->cancel();
  });
  return std::move(stream);
}

// Passes on each element of `source` that `pick` maps to a value, until the
// source ends or the subscriber goes away.
template <class In, class Out, class Pick>
asio::awaitable<void> pump(AsyncStream<In>& source, const AsyncStreamContinuation<Out>& out, Pick pick) {
  while (std::optional<In> element = co_await source.next()) {
    std::optional<Out> picked = pick(std::move(*element));
    if (picked && !out.yield(std::move(*picked))) break;
  }
}

}  // namespace mirn::subscription_tasks
