// Collects what an AsyncStream yields, for tests that look at all of it.
#pragma once

#include <asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "platform/async_stream.h"

namespace mirn::testing {

// Every element up to the stream's end.
template <class T>
asio::awaitable<std::vector<T>> drainStream(AsyncStream<T>& stream) {
  std::vector<T> elements;
  while (auto element = co_await stream.next()) elements.push_back(std::move(*element));
  co_return elements;
}

}  // namespace mirn::testing
