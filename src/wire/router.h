// The one gRPC service of the engine's server: it routes every call by its
// method path to the operation registered for it, for all services at once.
#pragma once

#include "wire/call_gate.h"
#include "wire/route.h"

#include <grpcpp/generic/async_generic_service.h>
#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirn::wire {

// Each call goes through these steps:
//   1. an unknown path ends at once with UNIMPLEMENTED "Method not found: <path>";
//   2. the whole request stream is read, up to the client's end of stream;
//   3. the gate, when one is set, admits or ends the call;
//   4. no message ends with INTERNAL "Empty stream.", more than one with
//      INTERNAL "Too many messages.";
//   5. an undecodable request ends with INVALID_ARGUMENT "Can't deserialize
//      to message of type <request type>.";
//   6. the operation runs on the router's executor, cancelled when the client
//      goes away; once the client or the server has gone the call ends at
//      once, and an operation that runs on regardless has its reply dropped;
//   7. the call ends after every written message has been sent: OK when the
//      operation returns, the error's status and metadata (as trailers) for
//      an RpcError, and UNKNOWN "Service method threw an unknown error." for
//      any other error, whose reason is never sent.
// Routes and the gate are set up before the server starts and never change
// while it serves.
class Router final : public grpc::CallbackGenericService {
 public:
  explicit Router(asio::any_io_executor executor);

  void addRoute(Route route);
  void setGate(std::shared_ptr<CallGate> gate);

  // In the order they were added.
  const std::vector<Route>& routes() const { return *routes_; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  asio::any_io_executor executor_;
  // Shared with the calls: an operation may outlive the router.
  std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
  std::unordered_map<std::string, std::size_t> routeByPath_;
  std::shared_ptr<CallGate> gate_;
};

}  // namespace mirn::wire
