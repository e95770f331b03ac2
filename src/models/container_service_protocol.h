// The engine's operations on instances, images, logs, settings and streams,
// declared once: the engine's instance manager implements them in process,
// the engine client over the engine's socket, and callers do not care which.
//
// Operations that wait are coroutines and fail by throwing ContainerError or
// a lower layer's exception. Their parameters are taken by value, so nothing
// dangles once the caller's temporaries are gone. Subscriptions return at
// once with an unbounded stream; cancelling or dropping the stream
// unsubscribes.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/app_instance.h"
#include "models/configuration_change_event.h"
#include "models/image_info.h"
#include "models/install_progress_update.h"
#include "models/resolved_settings.h"
#include "models/resource_metrics.h"
#include "platform/async_stream.h"
#include "platform/uuid.h"

namespace mirn {

// The effective ports after a change, and whether the instance must restart
// for it to take effect.
struct PortConfigurationResult {
  std::vector<ResolvedPort> ports;
  bool restartRequired = false;
  friend bool operator==(const PortConfigurationResult&, const PortConfigurationResult&) = default;
};

struct EnvConfigurationResult {
  std::vector<ResolvedEnvironmentVariable> variables;
  bool restartRequired = false;
  friend bool operator==(const EnvConfigurationResult&, const EnvConfigurationResult&) = default;
};

struct ResourceConfigurationResult {
  std::vector<ResolvedResourceLimits> resources;
  bool restartRequired = false;
  friend bool operator==(const ResourceConfigurationResult&, const ResourceConfigurationResult&) = default;
};

// The display order of the instances as stored, and its version, which counts
// changes from 0 at every engine start.
struct InstanceOrderResult {
  std::vector<std::string> order;
  std::uint64_t orderVersion = 0;
  friend bool operator==(const InstanceOrderResult&, const InstanceOrderResult&) = default;
};

// One element of the all-instances stream.
struct AllInstancesSnapshot {
  std::vector<AppInstance> instances;
  std::vector<std::string> instanceOrder;
  std::uint64_t orderVersion = 0;
  friend bool operator==(const AllInstancesSnapshot&, const AllInstancesSnapshot&) = default;
};

class ContainerServiceProtocol {
 public:
  // "<container>/<container port>/<tcp|udp>" to a host port; keys of any other
  // shape are ignored.
  using PortOverrides = std::map<std::string, std::int32_t>;
  // Template variable values by variable name.
  using VariableValues = std::map<std::string, std::string>;

  virtual ~ContainerServiceProtocol() = default;

  // Starts installing in the background and returns its progress at once. A
  // failure arrives as a final update in the phase `failed`.
  virtual AsyncStream<InstallProgressUpdate> installInstance(
      std::string templateId, std::string templateVersion, std::string name, Uuid instanceId,
      PortOverrides portOverrides, std::vector<InstallEnvironmentOverride> environmentOverrides,
      VariableValues variableValues, bool startImmediately) = 0;
  virtual asio::awaitable<ImageInfo> pullImage(std::string reference) = 0;
  // Creates the instance without pulling or starting it.
  virtual asio::awaitable<AppInstance> createInstance(std::string templateId, std::string templateVersion,
                                                      std::string instanceId, std::string name,
                                                      std::string dataPath, VariableValues variables,
                                                      PortOverrides portOverrides) = 0;
  virtual asio::awaitable<AppInstance> startInstance(std::string instanceId) = 0;
  virtual asio::awaitable<std::vector<ResolvedPort>> getPortConfiguration(std::string instanceId) = 0;
  virtual asio::awaitable<PortConfigurationResult> setPortConfiguration(std::string instanceId,
                                                                        std::vector<ResolvedPort> ports) = 0;
  virtual asio::awaitable<std::vector<ResolvedEnvironmentVariable>> getEnvConfiguration(std::string instanceId) = 0;
  virtual asio::awaitable<EnvConfigurationResult> setEnvConfiguration(
      std::string instanceId, std::vector<ResolvedEnvironmentVariable> variables) = 0;
  virtual asio::awaitable<std::vector<ResolvedResourceLimits>> getResourceConfiguration(std::string instanceId) = 0;
  virtual asio::awaitable<ResourceConfigurationResult> setResourceConfiguration(
      std::string instanceId, std::vector<ResolvedResourceLimits> resources) = 0;
  virtual asio::awaitable<AppInstance> stopInstance(std::string instanceId) = 0;
  // Stops the instance (or cancels its install) and removes it, with its data
  // folder when `removeData` is set.
  virtual asio::awaitable<void> removeInstance(std::string instanceId, bool removeData) = 0;
  virtual asio::awaitable<std::vector<AppInstance>> listInstances() = 0;
  virtual asio::awaitable<AppInstance> setAutoStart(std::string instanceId, bool autoStart) = 0;
  virtual asio::awaitable<AppInstance> renameInstance(std::string instanceId, std::string newName) = 0;
  virtual asio::awaitable<AppInstance> dismissNotice(std::string instanceId, std::string noticeId) = 0;
  virtual asio::awaitable<AppInstance> restoreAllNotices(std::string instanceId) = 0;
  // Up to the last `tail` lines of the container's log.
  virtual asio::awaitable<std::string> getLogs(std::string instanceId, std::string containerName,
                                               std::int64_t tail) = 0;
  // The container's new log lines as they are written.
  virtual std::optional<AsyncStream<std::string>> subscribeToLogs(std::string instanceId,
                                                                  std::string containerName) = 0;
  // Whether the image is in the engine's store; any failure reads as false.
  virtual asio::awaitable<bool> imageExists(std::string reference) = 0;
  virtual AsyncStream<AppInstance> subscribeToStateUpdates(std::string instanceId) = 0;
  virtual AsyncStream<AllInstancesSnapshot> subscribeToAllInstanceStates() = 0;
  virtual asio::awaitable<InstanceOrderResult> setInstanceOrder(std::vector<std::string> order) = 0;
  // Sampled once a second while the instance runs; ends when it stops.
  virtual AsyncStream<InstanceResourceMetrics> subscribeToStatistics(std::string instanceId) = 0;
  virtual AsyncStream<ConfigurationChangeEvent> subscribeToConfigurationChanges(std::string instanceId) = 0;
  // Computed locally, without asking the engine.
  virtual std::string logsDirectoryPath(std::string instanceId) = 0;
  virtual asio::awaitable<bool> checkLocalNetwork() = 0;

  // createInstance without port overrides: forwards an empty map and passes
  // the result or error on unchanged. An implementation that overrides
  // createInstance brings this back into scope with
  // `using ContainerServiceProtocol::createInstance;`.
  asio::awaitable<AppInstance> createInstance(std::string templateId, std::string templateVersion,
                                              std::string instanceId, std::string name, std::string dataPath,
                                              VariableValues variables);
};

}  // namespace mirn
