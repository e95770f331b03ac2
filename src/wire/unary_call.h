// A unary call over gRPC's generic stub, awaited from an asio coroutine.
#pragma once

#include "wire/call_options.h"
#include "wire/message_codec.h"
#include "wire/unary_response.h"

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace mirn::wire {

struct EncodedUnaryResponse {
  Metadata initialMetadata;
  std::variant<grpc::ByteBuffer, RpcError> result;
  Metadata trailingMetadata;
};

// Sends one encoded request to `path` and resumes on the caller's executor
// with the outcome; never blocks a thread. A terminal cancellation of the
// awaiting coroutine cancels the call. Invalid metadata ends it with
// INVALID_ARGUMENT before anything is sent.
asio::awaitable<EncodedUnaryResponse> callUnaryEncoded(std::shared_ptr<grpc::Channel> channel, std::string path,
                                                       Metadata metadata, grpc::ByteBuffer request,
                                                       CallOptions options);

// The typed form: encodes the request and decodes the response message. The
// response is returned whatever it holds; nothing in it is inspected.
template <typename Response, typename Request>
asio::awaitable<UnaryResponse<Response>> callUnary(std::shared_ptr<grpc::Channel> channel, std::string path,
                                                   ClientRequest<Request> request, CallOptions options) {
  grpc::ByteBuffer requestBytes;
  try {
    requestBytes = serializeMessage(request.message);
  } catch (const RpcError& error) {
    co_return UnaryResponse<Response>{{}, error, {}};
  }
  EncodedUnaryResponse encoded = co_await callUnaryEncoded(
      std::move(channel), std::move(path), std::move(request.metadata), std::move(requestBytes), std::move(options));
  UnaryResponse<Response> response{std::move(encoded.initialMetadata), Response{}, std::move(encoded.trailingMetadata)};
  if (auto* const error = std::get_if<RpcError>(&encoded.result)) {
    response.result = std::move(*error);
  } else {
    try {
      response.result = parseMessage<Response>(std::get<grpc::ByteBuffer>(encoded.result));
    } catch (const RpcError& parseError) {
      response.result = parseError;
    }
  }
  co_return response;
}

}  // namespace mirn::wire
