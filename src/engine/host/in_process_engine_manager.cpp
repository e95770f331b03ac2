#include "engine/host/in_process_engine_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/host/engine_grpc_server.h"
#include "engine/migration_gate.h"
#include "engine/services/catalog_engine_service.h"
#include "engine/services/engine_service.h"
#include "logic/engine_client.h"
#include "platform/long_call.h"
#include "platform/own_folder.h"
#include "platform/uuid.h"
#include "platform/tree_removal.h"

namespace mirn {

namespace fs = std::filesystem;

namespace {

// Calls still open when the server goes are cancelled after this.
constexpr std::chrono::milliseconds kServerShutdownGrace{100};

fs::path generatedRoot() {
  return fs::temp_directory_path() / ("mirn-validate-" + Uuid::random().text().substr(0, 8));
}

}  // namespace

InProcessEngineError InProcessEngineError::socketCreationTimeout() {
  return InProcessEngineError("Timeout waiting for engine socket to be created");
}

InProcessEngineManager::InProcessEngineManager(Settings settings)
    : settings_(std::move(settings)),
      ephemeralRoot_(settings_.ephemeralRoot.value_or(generatedRoot())),
      dataPath_(settings_.dataPath.value_or(ephemeralRoot_ / "apps")),
      strand_(asio::make_strand(settings_.executor)) {}

InProcessEngineManager::~InProcessEngineManager() = default;

asio::awaitable<std::shared_ptr<EngineClient>> InProcessEngineManager::start() {
  co_return co_await asio::co_spawn(strand_, startOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> InProcessEngineManager::shutdown(bool removeData) {
  co_await asio::co_spawn(strand_, shutdownOnStrand(removeData), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<EngineClient>> InProcessEngineManager::startOnStrand() {
  if (isStarted_) {
    logger_.error("Engine already started, returning existing client");
    co_return EngineClient::create(settings_.executor, socketPath());
  }
  logger_.info("Starting in-process engine...");
  logger_.info("  Ephemeral root: " + ephemeralRoot_.string());
  logger_.info("  Socket path: " + socketPath());
  logger_.info("  Data path: " + dataPath());
  fs::create_directories(ephemeralRoot_);

  // What a failed start left goes first: the old server's end removes the
  // socket file, which must not be the new server's.
  co_await closeServer();
  service_.reset();
  service_ = co_await settings_.makeEngineService(dataPath_, OwnFolder::resolve(dataPath_));
  auto gate = std::make_shared<MigrationGate>();
  std::error_code ignored;
  fs::remove(socketPath(), ignored);
  server_ = std::make_unique<EngineGrpcServer>(settings_.executor, socketPath(), service_,
                                               std::make_shared<CatalogEngineService>(settings_.catalog), gate);
  if (!co_await waitForSocketFile(socketPath(), settings_.socketTimeout, settings_.socketPoll)) {
    logger_.error("Timeout waiting for socket file to be created");
    // Calls that reach a late server must not wait at the gate for ever.
    const InProcessEngineError timeout = InProcessEngineError::socketCreationTimeout();
    gate->markFailed(timeout.what());
    throw timeout;
  }

  co_await initializeEngine(settings_.initializeEngine, *service_, *gate);
  isStarted_ = true;
  logger_.info("In-process engine started successfully");
  co_return EngineClient::create(settings_.executor, socketPath());
}

asio::awaitable<void> InProcessEngineManager::shutdownOnStrand(bool removeData) {
  logger_.info("Shutting down in-process engine...");
  co_await closeServer();
  service_.reset();
  isStarted_ = false;
  std::error_code error;
  if (removeData && fs::exists(fs::symlink_status(ephemeralRoot_, error))) {
    try {
      removeTreeAt(ephemeralRoot_);
      logger_.info("Cleaned up ephemeral directory: " + ephemeralRoot_.string());
    } catch (const std::system_error& failure) {
      logger_.error(std::string("Failed to clean up ephemeral directory: ") + failure.what());
    }
  }
  logger_.info("In-process engine shutdown complete");
}

asio::awaitable<void> InProcessEngineManager::closeServer() {
  if (!server_) co_return;
  // gRPC's shutdown blocks its thread until the calls have ended, a short
  // while after the grace: a thread of its own, never the strand's. The
  // server, whose routes own the engine service, is destroyed there too,
  // before the shutdown goes on.
  auto shutDown = [server = std::move(server_)] { server->shutdown(kServerShutdownGrace); };
  co_await runLongCall(std::move(shutDown));
}

}  // namespace mirn
