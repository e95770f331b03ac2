// The one course of the engine's server-streaming methods: every element of
// a source stream becomes one response message.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/async_stream.h"
#include "wire/call_context.h"
#include "wire/response_writer.h"
#include "wire/rpc_error.h"

namespace mirn {

// Reads an element of `source`, converts it with `convert` and writes it,
// until the source ends or the client goes away; both end the call with OK.
// The next element is read only once the previous write has completed, so a
// slow client only grows the source's buffer, up to the source's bound: a
// source overrun because the client fell behind ends the call with
// RESOURCE_EXHAUSTED and `overrunMessage`. When the call is cancelled the
// source is cancelled (its termination hook tells the producer), and a `next`
// still pending yields nothing. A failed write ends the call with the write's
// error, unconverted. On return the source is let go.
template <class Element, class Message, class Convert>
asio::awaitable<void> pumpStream(AsyncStream<Element> source, Convert convert, wire::ResponseWriter<Message>& writer,
                                 wire::CallContext& context,
                                 std::string overrunMessage = "Subscriber fell behind; subscribe again") {
  const auto stream = std::make_shared<AsyncStream<Element>>(std::move(source));
  context.onCancel([weakStream = std::weak_ptr(stream)] {
    if (const auto live = weakStream.lock()) live->cancel();
  });
  while (true) {
    std::optional<Element> element;
    try {
      element = co_await stream->next();
    } catch (const std::system_error& error) {
      if (isStreamOverrun(error)) throw wire::RpcError(grpc::StatusCode::RESOURCE_EXHAUSTED, overrunMessage);
      // The call's own cancellation reached the read before the source's end did.
      if (error.code() != asio::error::operation_aborted) throw;
    }
    if (!element) co_return;
    co_await writer.write(convert(*element));
  }
}

}  // namespace mirn
