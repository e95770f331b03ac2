// Blocking work (file I/O, subprocesses, runtime calls) runs on a pool of
// worker threads and is awaited, so a coroutine on a strand never blocks it:
// while the work runs, the strand keeps serving other operations.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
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
template <class Launch, class Work, class Result = std::invoke_result_t<Work>>
asio::awaitable<Result> runLaunched(Launch launch, Work work) {
  using Outcome = std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>>;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // a temporary twice, and `launch` may own what it holds.
  auto initiation = [launch = std::move(launch)](auto handler, Work work) {
    auto resumeOn = asio::make_work_guard(asio::get_associated_executor(handler));
    launch([handler = std::move(handler), work = std::move(work), resumeOn = std::move(resumeOn)]() mutable {
      std::exception_ptr error;
      Outcome value{};
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = resumeOn.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), error, value = std::move(value),
                                resumeOn = std::move(resumeOn)]() mutable {
        std::move(handler)(error, std::move(value));
      });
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
