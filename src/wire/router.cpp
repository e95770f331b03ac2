/*
 * Maps each method path to an index into the shared route list and starts a RouterCall for every
 * incoming call.
 */
#include "wire/router.h"

#include "wire/router_call.h"

#include <utility>

namespace mirn::wire {

Router::Router(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Router::addRoute(Route route) {
  routeByPath_[std::string(route.method.path)] = routes_->size();
  routes_->push_back(std::move(route));
}

void Router::setGate(std::shared_ptr<CallGate> gate) { gate_ = std::move(gate); }

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const auto found = routeByPath_.find(context->method());
  std::shared_ptr<const Route> route;
  // Points at one route but shares ownership of the whole vector, keeping it alive for the call.
  if (found != routeByPath_.end()) route = std::shared_ptr<const Route>(routes_, &(*routes_)[found->second]);
  return RouterCall::start(std::move(route), gate_, executor_, *context);
}

}  // namespace mirn::wire
