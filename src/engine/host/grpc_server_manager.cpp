#include "engine/host/grpc_server_manager.h"

#include <unistd.h>

#include <asio/post.hpp>

#include "engine/host/data_root_lock.h"
#include "engine/host/engine_grpc_server.h"
#include "engine/host/engine_processes.h"
#include "engine/host/fd_socket_server.h"
#include "engine/host/socket_directories.h"
#include "engine/migration_gate.h"
#include "engine/services/catalog_engine_service.h"
#include "engine/services/engine_service.h"
#include "models/mirn_prefix.h"
#include "platform/errno_error.h"
#include "platform/exception_text.h"
#include "platform/own_folder.h"
#include "platform/private_directory.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace fs = std::filesystem;

namespace {

// Makes `name` in `folder` a link to `target`, in place of whatever entry
// but a folder stood there (a link itself is replaced, never followed); a
// folder there fails it ("File exists").
void replaceLink(const OwnFolder& folder, const std::string& name, const fs::path& target) {
  try {
    folder.removeFile(name);
  } catch (const OwnFolderError&) {
    // The link's making says what is in the way.
  }
  if (::symlinkat(target.c_str(), folder.fd(), name.c_str()) != 0) {
    throwErrno("Cannot make the link " + folder.pathOf(name).string());
  }
}

}  // namespace

GRPCServerError GRPCServerError::socketPathTooLong(const std::string& path) {
  return {Kind::socketPathTooLong, "Socket path exceeds the limit of 104 bytes: " + path, path};
}

GRPCServerError GRPCServerError::notConfigured() {
  return {Kind::notConfigured, "Cannot start server: configure() must be called first"};
}

GRPCServerError GRPCServerError::socketCreationTimeout() {
  return {Kind::socketCreationTimeout, "Timeout waiting for engine socket to be created"};
}

std::string GRPCServerError::caseText() const {
  switch (kind_) {
    case Kind::socketPathTooLong:
      return "socketPathTooLong(\"" + path_ + "\")";
    case Kind::notConfigured:
      return "notConfigured";
    case Kind::socketCreationTimeout:
      return "socketCreationTimeout";
  }
  return what();
}

std::string startFailureReplyText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GRPCServerError& managerError) {
    return managerError.caseText();
  } catch (...) {
    return exceptionText(std::current_exception());
  }
}

asio::awaitable<void> initializeEngine(const std::function<asio::awaitable<void>(EngineService&)>& initialize,
                                       EngineService& service, MigrationGate& gate) {
  std::exception_ptr failure;
  try {
    if (initialize) {
      co_await initialize(service);
    } else {
      co_await service.initialize();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    gate.markFailed(exceptionText(failure));
    std::rethrow_exception(failure);
  }
  gate.markCompleted();
}

GRPCServerManager::GRPCServerManager(Settings settings) : settings_(std::move(settings)) {}

GRPCServerManager::~GRPCServerManager() {
  if (fdSocketServer_) fdSocketServer_->stop();
  shutdownGrpcServer(std::chrono::milliseconds(0));
}

bool GRPCServerManager::configure(const fs::path& dataRoot) {
  const std::lock_guard lock(mutex_);
  if (started_) return false;
  settings_.dataRoot->setOverride(dataRoot);
  configured_ = true;
  return true;
}

bool GRPCServerManager::isConfigured() const {
  const std::lock_guard lock(mutex_);
  return configured_;
}

bool GRPCServerManager::isStarted() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::string> GRPCServerManager::actualSocketPath() const {
  const std::shared_ptr<const std::string> path = actualSocketPath_.load();
  if (!path) return std::nullopt;
  return *path;
}

asio::awaitable<void> GRPCServerManager::startServer() {
  {
    std::unique_lock lock(mutex_);
    if (!configured_) {
      lock.unlock();
      logger_.error("Cannot start server: configure() must be called first");
      throw GRPCServerError::notConfigured();
    }
    if (started_) {
      lock.unlock();
      logger_.info("gRPC server already started, skipping");
      co_return;
    }
    started_ = true;
  }
  std::exception_ptr failure;
  try {
    co_await start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Pings that wait for readiness answer it too, at once.
    const std::lock_guard lock(mutex_);
    startFailure_ = startFailureReplyText(failure);
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> GRPCServerManager::start() {
  // From here on the data root is fixed for the life of the process: its
  // path is resolved once (made when missing) and the folder held open, and
  // its lock, the engine's folders, the socket links and the log file are
  // all reached from that descriptor, so a link put in the root's place
  // while the engine runs leads nothing the engine makes elsewhere.
  const fs::path dataPath = settings_.dataRoot->dataPath();
  const OwnFolder dataRoot = OwnFolder::resolve(dataPath);
  // Before anything of the root is touched: the engine service's start
  // removes what an earlier engine of the root left, containers included.
  dataRootLock_ = lockDataRoot(dataRoot, settings_.dataRootHolder);
  if (settings_.holdsDataRoot) settings_.holdsDataRoot();
  auto cleanup = [this] { cleanupStaleSocketDirectories(settings_.temporaryFolder, settings_.owner, logger_); };
  co_await runBlocking(std::move(cleanup));

  const SocketPaths paths = SocketPaths::forProcess(settings_.temporaryFolder, settings_.pid);
  if (!fitsSocketAddress(paths.fdSocket)) throw GRPCServerError::socketPathTooLong(paths.fdSocket.string());
  // A folder of that name made by someone else could swap the sockets: only
  // a private one of our own is used.
  makePrivateDirectory(paths.directory);
  std::error_code ignored;
  fs::remove(paths.engineSocket, ignored);
  fs::remove(paths.fdSocket, ignored);

  std::shared_ptr<EngineService> service = co_await settings_.makeEngineService(dataPath, dataRoot);
  service_.store(service);
  auto gate = std::make_shared<MigrationGate>(workerPool(), settings_.endStart);

  // Calls may reach the gRPC server from now on: a failure must not leave
  // them held at a gate that nothing will mark.
  std::exception_ptr failure;
  try {
    co_await serve(dataRoot, paths, service, gate);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    gate->markFailed(exceptionText(failure));
    std::rethrow_exception(failure);
  }

  logger_.info("gRPC server started, running initialization...");
  // Its failure is the start's: nothing would ever serve the calls the gate
  // then turns away, so the engine ends as after any failed start.
  try {
    co_await initializeEngine(settings_.initializeEngine, *service, *gate);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.error("Engine initialization failed: " + exceptionText(failure));
    std::rethrow_exception(failure);
  }
  logger_.info("Engine initialization complete");
  const std::lock_guard lock(mutex_);
  ready_ = true;
}

asio::awaitable<void> GRPCServerManager::serve(const OwnFolder& dataRoot, const SocketPaths& paths,
                                               std::shared_ptr<EngineService> service,
                                               std::shared_ptr<MigrationGate> gate) {
  if (settings_.promptForLocalNetwork) asio::post(workerPool(), settings_.promptForLocalNetwork);

  logger_.info("Starting gRPC server at " + paths.engineSocket.string());
  {
    const std::lock_guard lock(serverMutex_);
    grpcServer_ = std::make_unique<EngineGrpcServer>(
        settings_.executor, paths.engineSocket, service,
        std::make_shared<CatalogEngineService>(settings_.catalog), gate);
  }
  if (!co_await waitForSocketFile(paths.engineSocket, settings_.durations.socketTimeout,
                                  settings_.durations.socketPoll)) {
    logger_.error("Timeout waiting for socket file to be created");
    throw GRPCServerError::socketCreationTimeout();
  }

  replaceLink(dataRoot, "engine.sock", paths.engineSocket);
  replaceLink(dataRoot, "engine-fd.sock", paths.fdSocket);
  logger_.info("Created symlinks: " + dataRoot.pathOf("engine.sock").string() + " -> " + paths.engineSocket.string());
  actualSocketPath_.store(std::make_shared<const std::string>(paths.engineSocket.string()));

  fdSocketServer_ = std::make_unique<FDSocketServer>(settings_.executor, paths.fdSocket.string(),
                                                     fdSocketProcessCreator(service));
  fdSocketServer_->start();
}

asio::awaitable<bool> GRPCServerManager::waitUntilReady() {
  auto settled = [this] {
    const std::lock_guard lock(mutex_);
    return ready_ || startFailure_.has_value();
  };
  co_await pollUntil(std::move(settled), settings_.durations.readyTimeout, settings_.durations.readyPoll);
  const std::lock_guard lock(mutex_);
  co_return ready_;
}

std::optional<std::string> GRPCServerManager::startFailure() const {
  const std::lock_guard lock(mutex_);
  return startFailure_;
}

void GRPCServerManager::shutdownGrpcServer(std::chrono::milliseconds grace) {
  const std::lock_guard lock(serverMutex_);
  if (grpcServer_) grpcServer_->shutdown(grace);
}

}  // namespace mirn
