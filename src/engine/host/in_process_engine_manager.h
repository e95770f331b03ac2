// A whole engine inside the calling process: the engine service and the
// catalog service behind a migration gate on a gRPC server on a private
// socket under a temporary root of its own, with clients connected to it.
// Neither program uses it; it serves tests and other in-process callers.
//
// Compared with the server manager it has no clean-up of socket folders, no
// address-length test, no descriptor-passing server, no links into a data
// root and no local-network prompt; as there, a failed initialisation fails
// the gate and the start. Its operations run one after another on a strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/host/grpc_server_manager.h"
#include "platform/logger.h"

namespace mirn {

class EngineClient;
class EngineGrpcServer;
class EngineService;

class InProcessEngineError : public std::runtime_error {
 public:
  static InProcessEngineError socketCreationTimeout();

 private:
  using std::runtime_error::runtime_error;
};

class InProcessEngineManager {
 public:
  struct Settings {
    GRPCServerManager::EngineServiceFactory makeEngineService;
    GRPCServerManager::EngineInitialization initializeEngine;
    CatalogLoader catalog{std::filesystem::path()};
    // Where the servers' operations and the clients' calls run.
    asio::any_io_executor executor;
    // Without one: `<temporary folder>/mirn-validate-<8 upper-case hex digits>`.
    std::optional<std::filesystem::path> ephemeralRoot;
    // Without one: `<ephemeral root>/apps`.
    std::optional<std::filesystem::path> dataPath;
    std::chrono::milliseconds socketTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds socketPoll{50};
  };

  // Only works out the paths: nothing is made before `start`.
  explicit InProcessEngineManager(Settings settings);
  ~InProcessEngineManager();
  InProcessEngineManager(const InProcessEngineManager&) = delete;
  InProcessEngineManager& operator=(const InProcessEngineManager&) = delete;

  // Makes the root and the data folder, the engine service (running its
  // migrations), the gRPC server, then the engine's initialisation; answers
  // a client of the socket. A failed initialisation fails the gate too, and
  // what was built stays until `shutdown` or the next start, which ends it
  // first. A started manager answers a new client at once.
  asio::awaitable<std::shared_ptr<EngineClient>> start();
  // Ends the server (calls still open after a short grace end with it) and
  // drops the service; with `removeData`, removes the temporary root with
  // everything in it. Never fails. Callers let one start or shutdown end
  // before they begin the next.
  asio::awaitable<void> shutdown(bool removeData);

  const std::filesystem::path& ephemeralRoot() const { return ephemeralRoot_; }
  std::string socketPath() const { return (ephemeralRoot_ / "engine.sock").string(); }
  std::string dataPath() const { return dataPath_.string(); }

 private:
  asio::awaitable<std::shared_ptr<EngineClient>> startOnStrand();
  asio::awaitable<void> shutdownOnStrand(bool removeData);
  // Shuts the server down, if there is one, and destroys it.
  asio::awaitable<void> closeServer();

  const Settings settings_;
  const std::filesystem::path ephemeralRoot_;
  const std::filesystem::path dataPath_;
  const Logger logger_{"software.quorvantic.Mirn.CLI", "InProcessEngineManager"};
  asio::strand<asio::any_io_executor> strand_;

  std::shared_ptr<EngineService> service_;
  std::unique_ptr<EngineGrpcServer> server_;
  bool isStarted_ = false;
};

}  // namespace mirn
