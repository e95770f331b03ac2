#include "engine/host/engine_grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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
  builder.AddListeningPort("unix:" + socketPath.string(), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(router_.get());
  server_ = builder.BuildAndStart();
}

EngineGrpcServer::~EngineGrpcServer() { shutdown(std::chrono::milliseconds(0)); }

void EngineGrpcServer::shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

asio::awaitable<bool> pollUntil(std::function<bool()> done, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() - start > timeout) co_return false;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> waitForSocketFile(std::filesystem::path path, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds poll) {
  auto exists = [path = std::move(path)] {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
  };
  co_return co_await pollUntil(std::move(exists), timeout, poll);
}

}  // namespace mirn
