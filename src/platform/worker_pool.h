// Blocking work (file I/O, subprocesses, runtime calls) runs on a pool of
// worker threads and is awaited, so a coroutine on a strand never blocks it:
// while the work runs, the strand keeps serving other operations.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>

namespace mirn {

// The process-wide worker pool, created on first use.
asio::thread_pool& workerPool();

// Runs `work` through `launch`, which starts a move-only task on some other
// thread, and resumes the awaiting coroutine on its own executor with the
// result, or with the exception that `work` threw. `runBlocking` launches on a
// pool, `runLongCall` (long_call.h) on a thread of its own.
//
// Once the awaiter has resumed, it (or whoever waits for it, a test's end
// among them) may destroy what the work's captures last own or use, such as a
// server, a service or the event loop their timers and strands are on. So
// `work`, with all it holds, is destroyed on that thread before the awaiter
// resumes, and the task's copy of the awaiter's executor (a strand's share
// among them) is let go before the work it counts on that executor: the
// executor's event loop cannot end while the task still uses it.
template <class Launch, class Work, class Result = std::invoke_result_t<Work>>
asio::awaitable<Result> runLaunched(Launch launch, Work work) {
  using Outcome = std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>>;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // a temporary twice, and `launch` may own what it holds.
  auto initiation = [launch = std::move(launch)](auto handler, Work work) {
    auto resumeOn =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    launch([handler = std::move(handler), work = std::optional<Work>(std::move(work)),
            resumeOn = std::move(resumeOn)]() mutable {
      std::exception_ptr error;
      Outcome value{};
      try {
        if constexpr (std::is_void_v<Result>) {
          (*work)();
        } else {
          value.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      work.reset();
      asio::dispatch(resumeOn, [handler = std::move(handler), error = std::move(error),
                                value = std::move(value)]() mutable { std::move(handler)(error, std::move(value)); });
    });
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

// Runs `work` on `pool` (a thread pool, or an executor such as a strand of
// one, which serialises the work given to it).
template <class Pool, class Work>
auto runBlocking(Pool& pool, Work work) {
  auto postToPool = [&pool](auto task) { asio::post(pool, std::move(task)); };
  return runLaunched(std::move(postToPool), std::move(work));
}

template <class Work>
auto runBlocking(Work work) {
  return runBlocking(workerPool(), std::move(work));
}

}  // namespace mirn
