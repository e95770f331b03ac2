// Runs coroutines to their end from a test's thread, on an event loop of
// their own.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace mirn::testing {

class CoroutineRunner {
 public:
  CoroutineRunner() : thread_([this] { runUntilNoWorkIsLeft(); }) {}
  // Every operation begun on the loop holds work on it until it has wholly
  // ended, one that handed its result back from another thread (a strand's
  // coroutine, a long call) included: the loop runs until none is left, so
  // that no such thread still uses the loop once it is gone. Operations that
  // take microseconds to let go; one still held after the limit never ends,
  // and the test fails.
  ~CoroutineRunner() {
    work_.reset();
    constexpr auto kOperationsEndLimit = std::chrono::seconds(30);
    if (ended_.wait_for(kOperationsEndLimit) != std::future_status::ready) {
      ADD_FAILURE() << "operations begun on the test's event loop had not ended " << kOperationsEndLimit.count()
                    << " s after the test, where they end within milliseconds";
      context_.stop();
    }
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
  void runUntilNoWorkIsLeft() {
    context_.run();
    endedPromise_.set_value();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::promise<void> endedPromise_;
  std::future<void> ended_ = endedPromise_.get_future();
  std::thread thread_;
};

}  // namespace mirn::testing
