// The engine's gRPC server: one router that serves the engine service and
// the catalog service on a Unix-domain socket, every call held at the
// migration gate first. The server manager and the in-process engine build
// it alike.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/logger.h"

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc

namespace mirn {

namespace wire {
class Router;
class ContainerEngineSimpleInterface;
class CatalogServiceSimpleInterface;
}  // namespace wire

class GrpcListener;
class MigrationGate;

class EngineGrpcServer {
 public:
  // Serves `unix:<socketPath>`, plaintext, with the operations on
  // `executor`; the socket is the engine's own `GrpcListener`, which hands
  // each connection to gRPC. When gRPC cannot serve there nothing serves and
  // no socket appears: the caller learns it by waiting for the socket file.
  EngineGrpcServer(asio::any_io_executor executor, const std::filesystem::path& socketPath,
                   std::shared_ptr<wire::ContainerEngineSimpleInterface> engine,
                   std::shared_ptr<wire::CatalogServiceSimpleInterface> catalog, std::shared_ptr<MigrationGate> gate);
  // Shuts down with no grace period.
  ~EngineGrpcServer();
  EngineGrpcServer(const EngineGrpcServer&) = delete;
  EngineGrpcServer& operator=(const EngineGrpcServer&) = delete;

  // Stops accepting calls, lets running ones end until `grace` has passed and
  // then cancels the rest (open streams among them), which the router ends at
  // once; returns when every call has ended. The socket file goes first. A
  // second call does nothing.
  void shutdown(std::chrono::milliseconds grace);

 private:
  const Logger logger_{"software.quorvantic.Mirn.XPCService", "main"};
  std::unique_ptr<wire::Router> router_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<GrpcListener> listener_;
};

// Asks `done` every `poll`: true as soon as it answers true, false once
// `timeout` has passed without.
asio::awaitable<bool> pollUntil(std::function<bool()> done, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll);

// Looks every `poll` whether a file exists at `path`: true as soon as one
// does, false once `timeout` has passed without one.
asio::awaitable<bool> waitForSocketFile(std::filesystem::path path, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds poll);

}  // namespace mirn
