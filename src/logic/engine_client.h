// The client of a running engine over its Unix socket: every engine and
// catalog call, with replies and stream items turned into model values.
//
// The client connects lazily: the first operation that needs the engine reads
// the `engine.sock` link (caching its target), makes the one gRPC channel
// that every later call shares, and starts a watcher on it. When an
// established connection is lost, an install fails, or a subscription fails
// in a way that points at the connection, the channel and the cached target
// are dropped, so the next operation finds a restarted engine by itself.
//
// The client's fields are touched only in short sections without suspension
// points, under one lock, while the calls themselves run on the caller's
// executor, so other operations go on while a call is in flight.
// Unary calls pass the engine's status errors (wire::RpcError) and the
// client's own EngineClientError on unchanged; they have no deadline and
// wait for the engine, so a caller that needs a bound races them against a
// timer. Subscriptions never fail towards their consumer: an error ends the
// stream and is logged.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compose/mirn_compose.h"
#include "logic/container_log.h"
#include "logic/engine_channel.h"
#include "models/app_manifest.h"
#include "models/container_service_protocol.h"
#include "models/exec_result.h"
#include "platform/clocks.h"
#include "platform/logger.h"

namespace mirn {

class CancellableTask;

// How long a local log follower keeps asking for a log the engine does not
// hold yet.
struct LogFollowerSettings {
  int attempts = 120;
  ContinuousClock::duration pause = std::chrono::seconds(1);
};

struct PingResult {
  std::string version;
  std::int64_t runningInstances = 0;
  friend bool operator==(const PingResult&, const PingResult&) = default;
};

class EngineClient final : public ContainerServiceProtocol, public std::enable_shared_from_this<EngineClient> {
 public:
  // Makes no connection. Without a path, `defaultSocketPath()`. Streams and
  // followers run on `executor`.
  static std::shared_ptr<EngineClient> create(asio::any_io_executor executor,
                                              std::optional<std::string> socketPath = std::nullopt,
                                              LogFollowerSettings followers = {});
  ~EngineClient() override;

  // Only create() makes clients: they must be shared for their tasks.
  class ConstructionKey {
    friend class EngineClient;
    ConstructionKey() = default;
  };
  EngineClient(ConstructionKey key, asio::any_io_executor executor, std::optional<std::string> socketPath,
               LogFollowerSettings followers);

  // `engine.sock` in the data root; reading the root fixes it for the process.
  static std::string defaultSocketPath();
  const std::string& socketPath() const { return socketPath_; }

  // Engine operations.
  AsyncStream<InstallProgressUpdate> installInstance(std::string templateId, std::string templateVersion,
                                                     std::string name, Uuid instanceId, PortOverrides portOverrides,
                                                     std::vector<InstallEnvironmentOverride> environmentOverrides,
                                                     VariableValues variableValues, bool startImmediately) override;
  asio::awaitable<ImageInfo> pullImage(std::string reference) override;
  asio::awaitable<bool> imageExists(std::string reference) override;
  using ContainerServiceProtocol::createInstance;
  asio::awaitable<AppInstance> createInstance(std::string templateId, std::string templateVersion,
                                              std::string instanceId, std::string name, std::string dataPath,
                                              VariableValues variables, PortOverrides portOverrides) override;
  asio::awaitable<std::vector<ResolvedPort>> getPortConfiguration(std::string instanceId) override;
  asio::awaitable<PortConfigurationResult> setPortConfiguration(std::string instanceId,
                                                                std::vector<ResolvedPort> ports) override;
  asio::awaitable<std::vector<ResolvedEnvironmentVariable>> getEnvConfiguration(std::string instanceId) override;
  asio::awaitable<EnvConfigurationResult> setEnvConfiguration(
      std::string instanceId, std::vector<ResolvedEnvironmentVariable> variables) override;
  asio::awaitable<std::vector<ResolvedResourceLimits>> getResourceConfiguration(std::string instanceId) override;
  asio::awaitable<ResourceConfigurationResult> setResourceConfiguration(
      std::string instanceId, std::vector<ResolvedResourceLimits> resources) override;
  asio::awaitable<AppInstance> startInstance(std::string instanceId) override;
  asio::awaitable<AppInstance> stopInstance(std::string instanceId) override;
  asio::awaitable<void> removeInstance(std::string instanceId, bool removeData) override;
  asio::awaitable<std::vector<AppInstance>> listInstances() override;
  asio::awaitable<AppInstance> setAutoStart(std::string instanceId, bool autoStart) override;
  asio::awaitable<AppInstance> dismissNotice(std::string instanceId, std::string noticeId) override;
  asio::awaitable<AppInstance> restoreAllNotices(std::string instanceId) override;
  asio::awaitable<AppInstance> renameInstance(std::string instanceId, std::string newName) override;
  // A tail outside the 32-bit range is clamped to it.
  asio::awaitable<std::string> getLogs(std::string instanceId, std::string containerName,
                                       std::int64_t tail) override;
  asio::awaitable<ExecResult> execCommand(std::string instanceId, std::string containerName,
                                          std::vector<std::string> command);
  // `engine-fd.sock` beside the socket the link points at (beside the socket
  // path itself when it is no link).
  asio::awaitable<std::string> fdSocketPath();
  asio::awaitable<void> startProcess(std::string processId);
  asio::awaitable<std::int32_t> waitProcess(std::string processId);
  asio::awaitable<void> resizeProcess(std::string processId, std::uint32_t width, std::uint32_t height);
  asio::awaitable<void> killProcess(std::string processId, std::int32_t signal);
  std::string logsDirectoryPath(std::string instanceId) override;

  // Subscriptions: they return at once and connect from their own task.
  std::optional<AsyncStream<std::string>> subscribeToLogs(std::string instanceId, std::string containerName) override;
  AsyncStream<AppInstance> subscribeToStateUpdates(std::string instanceId) override;
  AsyncStream<AllInstancesSnapshot> subscribeToAllInstanceStates() override;
  AsyncStream<InstanceResourceMetrics> subscribeToStatistics(std::string instanceId) override;
  AsyncStream<ConfigurationChangeEvent> subscribeToConfigurationChanges(std::string instanceId) override;

  // Hands every line of the container's log stream to `onLine` as it
  // arrives, on the caller's executor, until the engine ends the stream, or
  // `onLine` answers false (the call is cancelled; a normal return). Unlike
  // the subscription, a stream that breaks fails with its error.
  using LogLineSink = std::function<bool(const std::string&)>;
  asio::awaitable<void> followLogs(std::string instanceId, std::string containerName, LogLineSink onLine);

  // A local copy of the container's log, fed from the engine's log stream by
  // a follower of its own; nothing when the local file cannot be opened. It
  // returns at once: the follower keeps asking while the engine holds no log
  // for the container yet, and follows again (after RefollowPause) when the
  // engine ends the stream because the follower fell behind. Once the
  // follower has ended (the engine ended the stream, as it does when the
  // container's log grows no more), the local copy is ended too: its
  // subscribers get every line it took, then the end.
  asio::awaitable<std::shared_ptr<ContainerLog>> getContainerLog(std::string instanceId, std::string containerName);
  // Ends every follower and drops the connection; calls in flight finish on
  // it, and the next operation connects again. The cached link target stays.
  asio::awaitable<void> disconnect();

  // Control and catalog calls.
  asio::awaitable<InstanceOrderResult> setInstanceOrder(std::vector<std::string> order) override;
  asio::awaitable<PingResult> ping();
  asio::awaitable<void> shutdownEngine(bool stopContainers);
  asio::awaitable<bool> checkLocalNetwork() override;
  asio::awaitable<std::vector<AppManifest>> listCatalogApps();
  // Nothing for a template without an icon.
  asio::awaitable<std::optional<std::string>> getCatalogAppIcon(std::string appId);
  // The template's compose document and the version the engine answered with.
  asio::awaitable<std::pair<MirnCompose, std::string>> getCatalogCompose(std::string appId, std::string version);

  // Whether a connection is held at this moment.
  asio::awaitable<bool> hasConnection();

 private:
  struct LogFollower {
    std::shared_ptr<ContainerLog> log;
    std::shared_ptr<CancellableTask> task;
    // Tells this follower's entry apart from a newer one under the same key.
    std::uint64_t identity = 0;
  };
  using SubscriptionErrorRule = void (*)(EngineClient&, const std::string& label, const std::exception_ptr& error,
                                         bool taskCancelled);

  // Run with the state lock held. Throws SocketDirectoryError when the link
  // leads into a folder, or a folder's base, that others may write.
  std::string resolveSocketPath();
  std::shared_ptr<EngineConnection> connectedClient();
  void clearStaleConnection();

  // Runs `work` with the state lock held.
  template <class Work>
  std::invoke_result_t<Work&> locked(Work work) {
    const std::lock_guard lock(mutex_);
    return work();
  }
  asio::awaitable<std::shared_ptr<EngineConnection>> connection();
  // Clears the connection from outside, in turn with the other operations.
  void clearStaleConnectionNow();

  template <class Item, class Body>
  AsyncStream<Item> startSubscription(Body body, std::string label, SubscriptionErrorRule onError);
  template <class Item, class Body>
  static asio::awaitable<void> runSubscription(std::weak_ptr<EngineClient> weakClient,
                                               AsyncStreamContinuation<Item> output, Body body, std::string label,
                                               SubscriptionErrorRule onError);
  static void handleLogStreamError(EngineClient& client, const std::string& label, const std::exception_ptr& error,
                                   bool taskCancelled);
  static void handleStateStreamError(EngineClient& client, const std::string& label,
                                     const std::exception_ptr& error, bool taskCancelled);

  static asio::awaitable<void> runInstall(std::weak_ptr<EngineClient> weakClient,
                                          AsyncStreamContinuation<InstallProgressUpdate> output,
                                          wire::v1::InstallInstanceRequest request, std::string instanceIdText);
  static asio::awaitable<void> forwardInstallUpdates(
      wire::StreamingResponse<wire::v1::InstallInstanceUpdate>& response,
      const AsyncStreamContinuation<InstallProgressUpdate>& output);
  static asio::awaitable<void> runFollower(std::weak_ptr<EngineClient> weakClient, std::string instanceId,
                                           std::string containerName, std::string key,
                                           std::shared_ptr<ContainerLog> log, std::uint64_t identity);

  const Logger logger_;
  asio::any_io_executor executor_;
  // Guards the fields below. Every section that holds it is short and has no
  // suspension point, so operations are serialised exactly between their
  // waits.
  std::mutex mutex_;
  const std::string socketPath_;
  const LogFollowerSettings followerSettings_;
  std::shared_ptr<EngineConnection> client_;
  std::optional<std::string> resolvedSocketPath_;
  std::map<std::string, LogFollower> logStreams_;
  std::uint64_t nextFollowerIdentity_ = 0;
};

}  // namespace mirn
