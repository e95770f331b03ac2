// Runs coroutines to their end from a test's thread, on an event loop of
// their own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <thread>
#include <type_traits>

namespace mirn::testing {

class CoroutineRunner {
 public:
  CoroutineRunner() : thread_([this] { context_.run(); }) {}
  ~CoroutineRunner() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  CoroutineRunner(const CoroutineRunner&) = delete;
  CoroutineRunner& operator=(const CoroutineRunner&) = delete;

  template <class T>
  T run(asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(context_, std::move(work), asio::use_future).get();
    } else {
      // A future needs a default-constructible value; streams are not.
      auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
      };
      return std::move(*asio::co_spawn(context_, wrapped(std::move(work)), asio::use_future).get());
    }
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
};

}  // namespace mirn::testing
