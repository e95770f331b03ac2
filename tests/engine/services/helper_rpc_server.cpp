/*
 * Serves two calls of the container engine's service with functions handed in by a test, over a
 * real socket and router. The constructor wraps the functions in one shared object, registers a
 * route for each, then starts the host and connects a channel to it.
 */
#include "helper_rpc_server.h"

#include <string_view>
#include <utility>

#include "wire/method_tables.h"
#include "wire/route.h"

namespace mirn::testing {
namespace {

// Gives the two functions the member signatures that the routes take, and drops the request: what
// a call does is up to the test alone.
class Operations {
 public:
  Operations(HelperRpcServer::Unary unary, HelperRpcServer::Streaming streaming)
      : unary_(std::move(unary)), streaming_(std::move(streaming)) {}

  asio::awaitable<wire::v1::StartInstanceResponse> startInstance(const wire::v1::StartInstanceRequest&,
                                                                 wire::CallContext& context) {
    return unary_(context);
  }
  asio::awaitable<void> streamLogs(const wire::v1::StreamLogsRequest&, wire::ResponseWriter<wire::v1::LogEntry>& writer,
                                   wire::CallContext& context) {
    return streaming_(writer, context);
  }

 private:
  // They live as long as the routes, so coroutine lambdas may capture.
  HelperRpcServer::Unary unary_;
  HelperRpcServer::Streaming streaming_;
};

const wire::MethodInfo& method(std::string_view name) {
  for (const auto& info : wire::containerEngineMethods) {
    if (info.name == name) return info;
  }
  // A misspelt name thus ends the test at construction.
  throw std::logic_error("no such method");
}

}  // namespace

HelperRpcServer::HelperRpcServer(Unary unary, Streaming streaming) {
  const auto operations = std::make_shared<Operations>(std::move(unary), std::move(streaming));
  router_.addRoute(wire::unaryRoute(method("StartInstance"), operations, &Operations::startInstance));
  router_.addRoute(wire::streamingRoute(method("StreamLogs"), operations, &Operations::streamLogs));
  // The host is an optional so that it can start here, after both routes are in the router.
  host_.emplace(router_, socket_.socketTarget());
  channel_ = wire::testing::connect(socket_.socketTarget());
}

HelperRpcServer::~HelperRpcServer() {
  // Must come before the join, which waits for the pool's work: a call still open could keep it
  // waiting.
  host_.reset();
  threads_.join();
}

}  // namespace mirn::testing
