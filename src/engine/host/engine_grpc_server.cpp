/*
 * Wires a gRPC server that opens no port of its own: the listener accepts on the socket path and
 * passes each descriptor to gRPC's external acceptor, and the calls on it reach the router, whose
 * gate was set before the server started. Shutdown takes this apart from the listener inwards. The
 * two polling coroutines let a caller wait for the socket file to appear.
 */
#include "engine/host/engine_grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/host/grpc_listener.h"
#include "engine/migration_gate.h"
#include "wire/catalog_service.h"
#include "wire/container_engine_service.h"
#include "wire/router.h"

namespace mirn {

EngineGrpcServer::EngineGrpcServer(asio::any_io_executor executor, const std::filesystem::path& socketPath,
                                   std::shared_ptr<wire::ContainerEngineSimpleInterface> engine,
                                   std::shared_ptr<wire::CatalogServiceSimpleInterface> catalog,
                                   std::shared_ptr<MigrationGate> gate)
    : router_(std::make_unique<wire::Router>(std::move(executor))) {
  wire::registerRoutes(*router_, std::move(engine));
  wire::registerRoutes(*router_, std::move(catalog));
  router_->setGate(std::make_shared<MigrationGateInterceptor>(std::move(gate)));
  grpc::ServerBuilder builder;
  // Connections come from our own listener (see grpc_listener.h).
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(router_.get());
  server_ = builder.BuildAndStart();
  // With no server no listener is made either, so the socket file never appears and `shutdown` has
  // nothing to end.
  if (!server_) return;
  // The callback keeps a bare pointer to the acceptor, so the listener must go before `acceptor_`
  // does; `shutdown` and the member order both see to that.
  auto accepted = [acceptor = acceptor_.get()](int listener, UniqueFd connection) {
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters parameters;
    parameters.listener_fd = listener;
    // gRPC owns the descriptor from here on, and closes it once shut down.
    parameters.fd = connection.release();
    acceptor->HandleNewConnection(&parameters);
  };
  try {
    listener_ = std::make_unique<GrpcListener>(socketPath, std::move(accepted));
  } catch (const std::system_error& error) {
    logger_.error(std::string("Cannot serve gRPC: ") + error.what());
  }
}

EngineGrpcServer::~EngineGrpcServer() { shutdown(std::chrono::milliseconds(0)); }

void EngineGrpcServer::shutdown(std::chrono::milliseconds grace) {
  listener_.reset();
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  // Wait must return before the server is destroyed, and `router_` must outlive both, since
  // running calls are still inside it.
  server_->Wait();
  server_.reset();
}

asio::awaitable<bool> pollUntil(std::function<bool()> done, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Asked before the clock is read, so `done` runs at least once even with a zero timeout. With
    // a timeout of 100 ms and a poll of 40 ms it is asked at about 0, 40, 80 and 120 ms, and only
    // the last refusal gives false.
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() - start > timeout) co_return false;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> waitForSocketFile(std::filesystem::path path, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds poll) {
  auto exists = [path = std::move(path)] {
    // A failed lookup counts as "not there yet" and is tried again; a symbolic link counts as
    // present without being followed.
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
  };
  co_return co_await pollUntil(std::move(exists), timeout, poll);
}

}  // namespace mirn
