// What a server-streaming call hands its response handler.
#pragma once

#include "wire/message_codec.h"
#include "wire/rpc_error.h"
#include "wire/streaming_call.h"
#include "wire/unary_response.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace mirn::wire {

template <typename M>
class StreamingResponse {
 public:
  explicit StreamingResponse(std::shared_ptr<StreamingCall> call) : call_(std::move(call)) {}
  // A call refused before it was sent.
  explicit StreamingResponse(RpcError rejection) : rejection_(std::move(rejection)) {}

  // The next message, or nothing at a successful end. Throws the RpcError of
  // a failed end or of a message that does not parse. A terminal cancellation
  // of the awaiting coroutine cancels the call.
  asio::awaitable<std::optional<M>> next() {
    if (rejection_) throw *rejection_;
    const std::optional<grpc::ByteBuffer> bytes = co_await call_->next();
    if (!bytes) co_return std::nullopt;
    co_return parseMessage<M>(*bytes);
  }

  // Known once the first message or the end has been read.
  Metadata initialMetadata() const { return call_ ? call_->initialMetadata() : Metadata{}; }
  // Known once next() has returned nothing or thrown the call's error.
  Metadata trailingMetadata() const { return call_ ? call_->trailingMetadata() : Metadata{}; }

  // Cancels the call; from any thread.
  void cancel() {
    if (call_) call_->cancel();
  }

  // Cancels the call unless its end has been read and waits until gRPC is
  // done with it. Run by the call once the handler has returned.
  asio::awaitable<void> close() {
    if (call_) co_await call_->close();
  }

 private:
  std::shared_ptr<StreamingCall> call_;
  std::optional<RpcError> rejection_;
};

template <typename M>
using StreamingHandler = std::function<asio::awaitable<void>(StreamingResponse<M>&)>;

// Starts the call and runs the handler on its response. When the handler
// returns or throws before the end of the stream, the call is cancelled and
// awaited, so it never stays open; then the handler's error is rethrown.
template <typename Response, typename Request>
asio::awaitable<void> callServerStreaming(std::shared_ptr<grpc::Channel> channel, std::string path,
                                          ClientRequest<Request> request, CallOptions options,
                                          StreamingHandler<Response> handler) {
  std::optional<StreamingResponse<Response>> response;
  try {
    response.emplace(StreamingCall::start(channel, path, request.metadata, serializeMessage(request.message), options));
  } catch (const RpcError& error) {
    response.emplace(error);
  }
  std::exception_ptr failure;
  try {
    co_await handler(*response);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await response->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mirn::wire
