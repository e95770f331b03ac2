// The tasks that feed the instance manager's subscription streams; included
// by the files that hand such streams out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "logic/cancellable_task.h"
#include "platform/async_stream.h"
#include "platform/stream_broadcaster.h"

namespace mirn::subscription_tasks {

// Feeds `out` from `forward` in a task of its own, which ends when the
// subscriber's stream ends: the termination hook cancels the task, and the
// inner subscription ends with the task's frame. The hook may run on any
// thread, so it only signals the task (and logs an overrun). The subscriber
// may leave what `bound` allows untaken; one that falls further behind has
// its stream ended as overrun, named `who` in the log.
template <class T, class Forward>
AsyncStream<T> forwardedStream(const asio::any_io_executor& executor, BufferBound<T> bound, std::string who,
                               Forward forward) {
  auto [stream, continuation] = makeAsyncStream<T>();
  continuation.limitBuffer(bound);
  const auto task = CancellableTask::spawn(executor, forward(continuation));
  continuation.onTermination([weak = std::weak_ptr(task), who = std::move(who)](StreamTermination why) {
    if (why == StreamTermination::overrun) logStreamOverrun(who);
    if (const auto running = weak.lock()) running->cancel();
  });
  return std::move(stream);
}

// Passes on each element of `source` that `pick` maps to a value, until the
// source ends or the subscriber goes away. An overrun of the source overruns
// `out`, so the subscriber learns that it lost elements.
template <class In, class Out, class Pick>
asio::awaitable<void> pump(AsyncStream<In>& source, const AsyncStreamContinuation<Out>& out, Pick pick) {
  for (;;) {
    std::optional<In> element;
    try {
      element = co_await source.next();
    } catch (const std::system_error& error) {
      if (!isStreamOverrun(error)) throw;
      out.overrun();
      co_return;
    }
    if (!element) co_return;
    std::optional<Out> picked = pick(std::move(*element));
    if (picked && !out.yield(std::move(*picked))) co_return;
  }
}

}  // namespace mirn::subscription_tasks
