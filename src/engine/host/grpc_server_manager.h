// The engine program's one object that starts everything that serves
// clients, once per process and on the first ping: the engine service with
// its data migrations, the gRPC server on `engine.sock` behind the migration
// gate, the links into the data root, the descriptor-passing server on
// `engine-fd.sock`, and the engine's start-up initialisation.
//
// The three flags (configured, started, ready) only ever go from false to
// true, under one lock that is never held across a suspension point. The
// service and the socket path are written once by the start before ready is
// set and read without the lock. Ready means the whole start succeeded, the
// initialisation included. A start that fails at any step is never undone or
// tried again: the manager stays started and not ready, and keeps the
// failure's text for the pings that wait.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalog/catalog_loader.h"
#include "platform/logger.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"

namespace mirn {

class DataRootResolver;
class EngineGrpcServer;
class EngineService;
class FDSocketServer;
struct SocketPaths;
class MigrationGate;

// The manager's own start failures.
class GRPCServerError : public std::runtime_error {
 public:
  enum class Kind { socketPathTooLong, notConfigured, socketCreationTimeout };

  static GRPCServerError socketPathTooLong(const std::string& path);
  static GRPCServerError notConfigured();
  static GRPCServerError socketCreationTimeout();

  // The case as a ping answers it: `socketPathTooLong("<path>")`,
  // `notConfigured`, `socketCreationTimeout`.
  std::string caseText() const;

 private:
  GRPCServerError(Kind kind, const std::string& message, std::string path = {})
      : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

  Kind kind_;
  std::string path_;
};

// How a failed start reads in the ping's reply: the case of the manager's
// own errors, the description of any other.
std::string startFailureReplyText(const std::exception_ptr& error);

// The start-up initialisation behind `gate`: `initialize` over `service`, or
// the service's own when empty. Completes the gate when it succeeds; when it
// fails, fails the gate with its text and throws its error.
asio::awaitable<void> initializeEngine(const std::function<asio::awaitable<void>(EngineService&)>& initialize,
                                       EngineService& service, MigrationGate& gate);

class GRPCServerManager {
 public:
  // Makes the engine service over the data root: its path as configured
  // (the runtime names the engine's namespaces by it) and the folder as the
  // start resolved, opened and locked it.
  using EngineServiceFactory = std::function<asio::awaitable<std::shared_ptr<EngineService>>(
      std::filesystem::path dataRoot, OwnFolder folder)>;
  // The engine's start-up initialisation; empty: the service's own
  // `initialize()`. Tests give one that fails.
  using EngineInitialization = std::function<asio::awaitable<void>(EngineService&)>;

  struct Durations {
    // How long a ping waits for readiness, and how often it looks.
    std::chrono::milliseconds readyTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds readyPoll{100};
    // How long the start waits for the gRPC socket file, and how often it looks.
    std::chrono::milliseconds socketTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds socketPoll{50};
  };

  struct Settings {
    // The data root: `configure` sets its override, the start reads it.
    DataRootResolver* dataRoot = nullptr;
    // Where mirn-<pid> goes (the program passes privateSocketBase of the
    // temporary folder).
    std::filesystem::path temporaryFolder;
    pid_t pid = 0;
    // Whose stale socket folders the start may remove.
    uid_t owner = 0;
    Durations durations;
    EngineServiceFactory makeEngineService;
    EngineInitialization initializeEngine;
    CatalogLoader catalog{std::filesystem::path()};
    // Where the servers' operations run.
    asio::any_io_executor executor;
    // Asked once per start, not awaited: the host's local-network prompt.
    std::function<void()> promptForLocalNetwork;
    // How this engine is named in its data root's lock, for a second engine
    // that finds the root in use (the program: its control socket and pid).
    std::string dataRootHolder = "another engine";
    // Ends the engine as it stands, as a stop signal does: what a Shutdown
    // call that comes while the start runs does (see MigrationGate). Without
    // it such a call waits for the start.
    std::function<void()> endStart;
    // Called once the start holds the data root's lock, before anything of
    // the root is touched: from then on a shutdown of the root finds this
    // engine by it (the program: the engine no longer ends with its
    // launcher).
    std::function<void()> holdsDataRoot;
  };

  explicit GRPCServerManager(Settings settings);
  // Stops the servers; the executor must still run.
  ~GRPCServerManager();
  GRPCServerManager(const GRPCServerManager&) = delete;
  GRPCServerManager& operator=(const GRPCServerManager&) = delete;

  // Sets the data root's override and answers true, unless a start has begun
  // (false; nothing changes).
  bool configure(const std::filesystem::path& dataRoot);
  bool isConfigured() const;
  bool isStarted() const;

  // Starts everything once; a call after a start has begun returns at once.
  // The data root's lock comes first, before anything touches the root, and
  // is held for the manager's life. Throws DataRootInUseError when another
  // engine holds it (nothing is touched), GRPCServerError, the engine
  // service's construction error, the initialisation's or the file
  // system's. A failure after the migration gate exists fails the gate with
  // its text first, so calls on the running server never wait for ever.
  asio::awaitable<void> startServer();
  // True as soon as the start has succeeded; false once it has failed, or
  // after `readyTimeout`.
  asio::awaitable<bool> waitUntilReady();
  // How a failed start reads in a ping's reply, once it has failed.
  std::optional<std::string> startFailure() const;

  // Set once the engine service was made; read from any thread.
  std::shared_ptr<EngineService> service() const { return service_.load(); }
  // The gRPC socket in the socket folder, once the links were made.
  std::optional<std::string> actualSocketPath() const;

  // Shuts the gRPC server down, cancelling calls still open after `grace`.
  void shutdownGrpcServer(std::chrono::milliseconds grace);

 private:
  asio::awaitable<void> start();
  asio::awaitable<void> serve(const OwnFolder& dataRoot, const SocketPaths& paths,
                              std::shared_ptr<EngineService> service, std::shared_ptr<MigrationGate> gate);

  const Settings settings_;
  const Logger logger_{"software.quorvantic.Mirn.XPCService", "main"};

  mutable std::mutex mutex_;
  bool configured_ = false;
  bool started_ = false;
  bool ready_ = false;
  std::optional<std::string> startFailure_;

  std::atomic<std::shared_ptr<EngineService>> service_;
  std::atomic<std::shared_ptr<const std::string>> actualSocketPath_;
  // Made by the start, shut down by the program's signal handling.
  std::mutex serverMutex_;
  std::unique_ptr<EngineGrpcServer> grpcServer_;
  // Written by the one start only.
  UniqueFd dataRootLock_;
  std::unique_ptr<FDSocketServer> fdSocketServer_;
};

}  // namespace mirn
