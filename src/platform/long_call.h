// Blocking calls that may take long or never return (a container's stop with
// its grace period, a wait for a process without a limit) run on a thread of
// their own, never on the worker pool: a few such calls must not starve the
// short file work that the stores and logs queue there.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirn {

// Runs `work` on a new detached thread and resumes the awaiting coroutine on
// its own executor with the result, or with the exception `work` threw. The
// thread ends with the call; a call that never returns keeps only its own
// thread.
template <class Work, class Result = std::invoke_result_t<Work>>
asio::awaitable<Result> runLongCall(Work work) {
  using Outcome = std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>>;
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
      [](auto handler, Work work) {
        auto resumeOn = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work), resumeOn = std::move(resumeOn)]() mutable {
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
        }).detach();
      },
      asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

}  // namespace mirn
