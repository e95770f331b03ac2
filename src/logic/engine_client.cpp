/*
 * Keeps the one connection to the engine: it resolves the socket link, opens the channel on first
 * need and forgets both once the connection is lost. The coroutines run the private steps through
 * `locked`, and the channel watcher comes in through `clearStaleConnectionNow`. The mutex is not
 * recursive, so a step that runs under it must not call anything that takes it again.
 */
#include "logic/engine_client.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "logic/cancellable_task.h"
#include "logic/engine_client_error.h"
#include "models/mirn_prefix.h"
#include "platform/private_directory.h"

namespace mirn {

std::shared_ptr<EngineClient> EngineClient::create(asio::any_io_executor executor,
                                                   std::optional<std::string> socketPath,
                                                   LogFollowerSettings followers) {
  return std::make_shared<EngineClient>(ConstructionKey(), std::move(executor), std::move(socketPath), followers);
}

EngineClient::EngineClient(ConstructionKey, asio::any_io_executor executor, std::optional<std::string> socketPath,
                           LogFollowerSettings followers)
    : logger_("software.quorvantic.Mirn", "EngineClient"),
      executor_(executor),
      socketPath_(socketPath ? std::move(*socketPath) : defaultSocketPath()),
      followerSettings_(followers) {
  logger_.info("EngineClient initialized with socket path: " + socketPath_);
}

EngineClient::~EngineClient() = default;

std::string EngineClient::defaultSocketPath() { return MirnPrefix::socketPath(); }

// Two operations that start together share one connection: the second gets the lock after the
// first has set `client_` and is handed the same object.
asio::awaitable<std::shared_ptr<EngineConnection>> EngineClient::connection() {
  auto connect = [this] { return connectedClient(); };
  co_return locked(std::move(connect));
}

namespace {

// The engine links its sockets into the data root from a folder of its own
// in a base it chose by privateSocketBase. Both must be the user's and closed
// to writes of others, or another user may have put sockets of their own in
// place of the engine's. A target that is missing is left to the caller.
void checkSocketFolders(const std::filesystem::path& target) {
  std::error_code error;
  if (!std::filesystem::exists(target, error)) return;
  // For a target `/a/b/engine.sock` the loop checks `/a/b` and then `/a`.
  const std::filesystem::path folder = std::filesystem::absolute(target).parent_path();
  for (const auto& candidate : {folder, folder.parent_path()}) {
    if (!isPrivateSocketFolder(candidate, ::geteuid())) throw SocketDirectoryError::notPrivate(candidate);
  }
}

}  // namespace

std::string EngineClient::resolveSocketPath() {
  if (resolvedSocketPath_) return *resolvedSocketPath_;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(socketPath_, error);
  // A path that is no link, or that cannot be read, is used as it stands and not cached, so a link
  // that appears later is still followed.
  if (error) return socketPath_;
  logger_.info("Resolved socket symlink: " + socketPath_ + " -> " + target.string());
  checkSocketFolders(target);
  // Stored only after the folder check has passed, so a refused target is checked again on the
  // next call.
  resolvedSocketPath_ = target.string();
  return *resolvedSocketPath_;
}

std::shared_ptr<EngineConnection> EngineClient::connectedClient() {
  if (client_) return client_;
  const std::string path = resolveSocketPath();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    // Forgetting the target makes the next attempt read the link again, which may by then point at
    // a new socket.
    resolvedSocketPath_.reset();
    throw EngineClientError::socketNotAvailable(path);
  }
  logger_.info("Connecting to engine at " + path);
  client_ = std::make_shared<EngineConnection>(makeEngineChannel(path));
  // The watcher keeps these callbacks, so they hold the client weakly; a strong reference would
  // keep it alive as long as the watch.
  std::weak_ptr<EngineClient> weakClient = weak_from_this();
  auto wanted = [weakClient] { return !weakClient.expired(); };
  auto onEnd = [weakClient](ConnectionEnd end) {
    const auto client = weakClient.lock();
    if (!client) return;
    if (end == ConnectionEnd::failed) client->logger_.error("Client connection error: connection to the engine failed");
    client->clearStaleConnectionNow();
  };
  watchEngineChannel(client_->channel, std::move(wanted), std::move(onEnd));
  logger_.info("Connected to engine");
  return client_;
}

void EngineClient::clearStaleConnection() {
  // Calls in flight hold their own reference to the old connection, so dropping this one does not
  // destroy it under them.
  if (!client_) return;
  client_.reset();
  resolvedSocketPath_.reset();
  logger_.info("Cleared stale gRPC connection for reconnection");
}

void EngineClient::clearStaleConnectionNow() {
  const std::lock_guard lock(mutex_);
  clearStaleConnection();
}

asio::awaitable<bool> EngineClient::hasConnection() {
  auto check = [this] { return client_ != nullptr; };
  co_return locked(std::move(check));
}

std::string EngineClient::logsDirectoryPath(std::string instanceId) {
  return ContainerLog::logsDirectory(instanceId).string();
}

asio::awaitable<std::string> EngineClient::fdSocketPath() {
  auto resolve = [this] { return resolveSocketPath(); };
  const std::string socket = locked(std::move(resolve));
  // Only resolves the path and opens no channel: `/a/b/engine.sock` gives `/a/b/engine-fd.sock`.
  co_return (std::filesystem::path(socket).parent_path() / "engine-fd.sock").string();
}

}  // namespace mirn
