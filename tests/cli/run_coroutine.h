// Runs one coroutine to its end on an event loop of the calling thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace mirn::cli::testing {

template <class T>
asio::awaitable<std::optional<T>> wrappedInOptional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// The coroutine's value; its failure is rethrown.
template <class T>
T runCoroutine(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, wrappedInOptional(std::move(task)), [&](std::exception_ptr error, std::optional<T> value) {
    failure = error;
    result = std::move(value);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace mirn::cli::testing
