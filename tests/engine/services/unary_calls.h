// Unary calls of the engine's service through the generated stub, for tests
// that check exact codes and texts.
#pragma once

#include <grpcpp/client_context.h>

#include <functional>
#include <future>
#include <string>

#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn::testing {

using Stub = vantorell::engine::v1::ContainerEngine::Stub;

// Whether an answer's text holds `part`.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <class Response>
struct Answer {
  grpc::Status status;
  Response response;
};

template <class Request, class Response>
Answer<Response> unary(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                       const Request& request) {
  grpc::ClientContext context;
  Answer<Response> answer;
  answer.status = (stub.*method)(&context, request, &answer.response);
  return answer;
}

// A call whose request names one instance, filled further by `fill`.
template <class Request, class Response>
std::function<grpc::Status(Stub&, const std::string&)> byInstanceId(
    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
    std::function<void(Request&)> fill = {}) {
  return [method, fill](Stub& stub, const std::string& id) {
    Request request;
    request.set_instance_id(id);
    if (fill) fill(request);
    return unary(stub, method, request).status;
  };
}

// Makes the call (given its context) on a thread of its own, cancels it from
// the client once `parked` has returned, and answers the call's status.
template <class Call>
grpc::Status cancelledOnceParked(Call call, const std::function<void()>& parked) {
  grpc::ClientContext context;
  auto calling = std::async(std::launch::async, [&] { return call(context); });
  parked();
  context.TryCancel();
  return calling.get();
}

}  // namespace mirn::testing
