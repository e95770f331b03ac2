// How a server-streaming operation sends its response messages.
#pragma once

#include "wire/message_codec.h"

#include <grpcpp/support/byte_buffer.h>
#include <asio/awaitable.hpp>

namespace mirn::wire {

// The encoded-message side of a call's response stream.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // Queues the message behind earlier ones and resumes once it has been
  // sent. Throws RpcError CANCELLED once the call has ended.
  virtual asio::awaitable<void> send(grpc::ByteBuffer message) = 0;
};

template <typename M>
class ResponseWriter {
 public:
  explicit ResponseWriter(ResponseSink& sink) : sink_(sink) {}

  // Sends one response message, in the order written. Resumes once it has
  // been sent; throws RpcError CANCELLED once the call has ended.
  asio::awaitable<void> write(const M& message) { co_await sink_.send(serializeMessage(message)); }

 private:
  ResponseSink& sink_;
};

}  // namespace mirn::wire
