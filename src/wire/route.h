// A route: one method of a service, how its request is decoded and which
// operation of the service serves it.
#pragma once

#include "wire/call_context.h"
#include "wire/message_codec.h"
#include "wire/method_info.h"
#include "wire/response_writer.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/byte_buffer.h>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace mirn::wire {

// A decoded request bound to the operation that serves it. Running it sends
// the response messages to the sink; returning ends the call with OK.
using BoundOperation = std::function<asio::awaitable<void>(ResponseSink&, CallContext&)>;

struct Route {
  MethodInfo method;
  const google::protobuf::Descriptor* requestType;
  const google::protobuf::Descriptor* responseType;
  // Decodes the request bytes, throwing RpcError INVALID_ARGUMENT when they
  // are not a request message, and binds the request to the operation.
  std::function<BoundOperation(const grpc::ByteBuffer&)> bind;
};

template <typename Service, typename Request, typename Response>
using UnaryOperation = asio::awaitable<Response> (Service::*)(const Request&, CallContext&);

template <typename Service, typename Request, typename Response>
using StreamingOperation = asio::awaitable<void> (Service::*)(const Request&, ResponseWriter<Response>&, CallContext&);

namespace route_detail {

template <typename Service, typename Request, typename Response>
asio::awaitable<void> runUnary(const std::shared_ptr<Service> service,
                               const UnaryOperation<Service, Request, Response> operation, const Request request,
                               ResponseSink& sink, CallContext& context) {
  const Response response = co_await ((*service).*operation)(request, context);
  co_await sink.send(serializeMessage(response));
}

template <typename Service, typename Request, typename Response>
asio::awaitable<void> runStreaming(const std::shared_ptr<Service> service,
                                   const StreamingOperation<Service, Request, Response> operation,
                                   const Request request, ResponseSink& sink, CallContext& context) {
  ResponseWriter<Response> writer(sink);
  co_await ((*service).*operation)(request, writer, context);
}

}  // namespace route_detail

// A unary method: the operation's response is the call's one response message.
template <typename Service, typename Request, typename Response>
Route unaryRoute(const MethodInfo& method, std::shared_ptr<Service> service,
                 const UnaryOperation<Service, Request, Response> operation) {
  auto bind = [service = std::move(service), operation](const grpc::ByteBuffer& bytes) -> BoundOperation {
    return [service, operation, request = parseMessage<Request>(bytes)](ResponseSink& sink, CallContext& context) {
      return route_detail::runUnary(service, operation, request, sink, context);
    };
  };
  return Route{method, Request::descriptor(), Response::descriptor(), std::move(bind)};
}

// A server-streaming method: the operation writes any number of messages; the
// stream ends when it returns.
template <typename Service, typename Request, typename Response>
Route streamingRoute(const MethodInfo& method, std::shared_ptr<Service> service,
                     const StreamingOperation<Service, Request, Response> operation) {
  auto bind = [service = std::move(service), operation](const grpc::ByteBuffer& bytes) -> BoundOperation {
    return [service, operation, request = parseMessage<Request>(bytes)](ResponseSink& sink, CallContext& context) {
      return route_detail::runStreaming(service, operation, request, sink, context);
    };
  };
  return Route{method, Request::descriptor(), Response::descriptor(), std::move(bind)};
}

}  // namespace mirn::wire
