// Applies a caller's response handler to a call's response. A handler may
// return its value directly or as an asio::awaitable.
#pragma once

#include "wire/streaming_response.h"
#include "wire/unary_response.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace mirn::wire {
namespace handler_detail {

// Lets one calling path serve handlers that return a plain value and handlers that return an
// awaitable. Awaited strips the awaitable from the handler's result type and records whether there
// was one; invoke uses that to decide whether to await. applyUnaryHandler awaits the response
// first and then runs the handler, while applyStreamingHandler passes the handler into the call
// and carries its result out through a local.
template <typename T>
struct Awaited {
  using type = T;
  static constexpr bool isAwaitable = false;
};

template <typename T>
struct Awaited<asio::awaitable<T>> {
  using type = T;
  static constexpr bool isAwaitable = true;
};

template <typename Handler, typename Argument>
using Result = Awaited<std::invoke_result_t<Handler&, Argument>>;

template <typename Handler, typename Argument>
asio::awaitable<typename Result<Handler, Argument>::type> invoke(Handler& handler, Argument&& argument) {
  if constexpr (Result<Handler, Argument>::isAwaitable) {
    co_return co_await handler(std::forward<Argument>(argument));
  } else {
    co_return handler(std::forward<Argument>(argument));
  }
}

// The optional lets R lack a default constructor; it is filled only once the handler has finished.
template <typename M, typename Handler, typename R>
asio::awaitable<void> storeResult(Handler& handler, StreamingResponse<M>& response, std::optional<R>& result) {
  result.emplace(co_await invoke(handler, response));
}

}  // namespace handler_detail

template <typename M, typename Handler>
asio::awaitable<typename handler_detail::Result<Handler, UnaryResponse<M>>::type> applyUnaryHandler(
    asio::awaitable<UnaryResponse<M>> call, Handler handler) {
  UnaryResponse<M> response = co_await std::move(call);
  co_return co_await handler_detail::invoke(handler, std::move(response));
}

// `call` makes the full streaming call with a type-erased handler.
template <typename M, typename Handler, typename Call>
asio::awaitable<typename handler_detail::Result<Handler, StreamingResponse<M>&>::type> applyStreamingHandler(
    Call call, Handler handler) {
  using R = typename handler_detail::Result<Handler, StreamingResponse<M>&>::type;
  if constexpr (std::is_void_v<R>) {
    // The lambda can capture by reference because this coroutine's frame, which holds `handler`,
    // stays suspended until the call completes.
    co_await call(StreamingHandler<M>(
        [&handler](StreamingResponse<M>& response) { return handler_detail::invoke(handler, response); }));
  } else {
    std::optional<R> result;
    co_await call(StreamingHandler<M>([&handler, &result](StreamingResponse<M>& response) {
      return handler_detail::storeResult(handler, response, result);
    }));
    // Requires that `call` ran the handler to its end before returning normally; an exception from
    // `call` skips this line.
    co_return std::move(*result);
  }
}

}  // namespace mirn::wire
