// A detached coroutine that can be cancelled from any thread, for example
// from the termination hook of the stream it feeds.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <memory>

namespace mirn {

class CancellableTask : public std::enable_shared_from_this<CancellableTask> {
 public:
  // Runs `work` on a strand of its own over `executor`. The work starts
  // later, never inside this call, so a caller may hold a lock that the work
  // takes.
  static std::shared_ptr<CancellableTask> spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    auto task = std::make_shared<CancellableTask>(executor);
    asio::post(task->strand_, [task, work = std::move(work)]() mutable {
      asio::co_spawn(task->strand_, keepAlive(task, std::move(work)),
                     asio::bind_cancellation_slot(task->signal_.slot(), asio::detached));
    });
    return task;
  }

  // Delivers a terminal cancellation to the coroutine's current wait; after
  // the coroutine has ended it does nothing.
  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  // Use spawn(): a task is only ever made to run one coroutine.
  explicit CancellableTask(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

 private:
  // The signal must outlive the coroutine that is bound to it.
  static asio::awaitable<void> keepAlive(std::shared_ptr<CancellableTask> task, asio::awaitable<void> work) {
    static_cast<void>(task);
    co_await std::move(work);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
};

}  // namespace mirn
