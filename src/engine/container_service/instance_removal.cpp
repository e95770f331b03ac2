// An instance's removal for good: a start or install in progress is ended,
// the removal's turn comes after the instance's earlier installs, starts and
// stops have ended, the containers stop and leave the container manager, the forwarders
// close, the data folder goes when asked, then the order and the instance
// file. Memory follows only once nothing on disk can bring the instance back,
// so a removal that fails part-way leaves the instance `removing` for a
// repeat to finish.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "logic/container_log.h"
#include "models/container_error.h"
#include "runtime/container.h"

namespace mirn {

asio::awaitable<void> ContainerService::removeInstance(std::string instanceId, bool removeData) {
  auto body = removeInstanceBody(std::move(instanceId), removeData);
  co_await onStrand(std::move(body));
}

asio::awaitable<void> ContainerService::removeInstanceBody(std::string instanceId, bool removeData) {
  logger.info("Removing instance: " + instanceId + ", removeData: " + (removeData ? "true" : "false"));
  const auto known = instances.find(instanceId);
  if (known == instances.end()) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  AppInstance instance = known->second;

  // From here on only this removal's own updates of the instance are stored.
  installingInstances.erase(instanceId);
  removedInstances.insert(instanceId);
  // An install still pulling ends its transfer now rather than at the end.
  cancelInstallPulls(instanceId);
  // A start that runs or waits for its turn ends at its next check; the
  // turn below comes once it and every stop before this removal have ended,
  // so that what they left running is stopped below.
  cancelStartup(instanceId);

  instance.state = InstanceState::removing;
  instance.installProgress = InstallProgress{InstallPhase::cancelling, 0.0, "Cancelling installation..."};
  co_await updateInstanceStateBody(instanceId, instance, "instance_removing", "Removing instance");
  const KeyedTurnQueues::Turn turn = co_await lifecycleTurns_.take(instanceId);
  // A removal that came first has ended the instance.
  const auto current = instances.find(instanceId);
  if (current == instances.end()) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  // As an install that held the turn left it: its creation named the
  // containers and the folder removed below.
  instance = current->second;

  if (const auto running = runningContainers.find(instanceId); running != runningContainers.end()) {
    std::vector<std::shared_ptr<runtime::ContainerHandle>> handles = running->second;
    logger.debug("Stopping " + std::to_string(handles.size()) + " containers for removal");
    co_await stopEachInReverse(std::move(handles), "removal");
  }
  co_await stopPortForwarders(instanceId);

  // The template as the catalog holds it now.
  const std::optional<LoadedTemplate> loaded =
      co_await readTemplate(instance.templateId, UnreadableTemplate::isAbsent);
  std::vector<std::string> containerIds;
  if (loaded) {
    for (const ContainerConfig& config : loaded->containers) containerIds.push_back(instanceId + "-" + config.name);
  }
  if (const std::shared_ptr<runtime::ContainerManager> manager = containerManager) {
    for (const std::string& containerId : containerIds) logger.debug("Deleting container: " + containerId);
    // What stays of a container (a busy mount of its root filesystem) keeps
    // the instance, its data and its files: a repeat tries again.
    const std::vector<std::string> stayed = co_await deleteContainers(manager, containerIds);
    if (!stayed.empty()) {
      std::string text = stayed.front();
      for (std::size_t index = 1; index < stayed.size(); ++index) text += "; " + stayed[index];
      throw ContainerError::removeFailed(instance.name, text);
    }
  }

  const std::string dataPath = instance.dataPath;
  if (removeData) {
    // Only a folder of apps/ goes whole, reached from the folder the store
    // opened (whatever stands at the data root's path now); any other keeps
    // its data. A folder that is gone is nothing to remove.
    co_await instanceStore->deleteDirectory(dataPath, true);
  }
  co_await removeFromInstanceOrder(instanceId);
  co_await instanceStore->deleteDirectory(dataPath, false);

  // Nothing on disk names the instance any more: memory follows.
  for (const std::string& containerId : containerIds) forgetContainer(containerId);
  // Also by the names the instance lists: its template may be gone.
  for (const auto& [name, state] : instance.containerStates) forgetContainer(instanceId + "-" + name);
  instances.erase(instanceId);
  runningContainers.erase(instanceId);
  std::map<std::string, std::shared_ptr<ContainerLog>> droppedLogs;
  if (const auto logs = containerLogs.find(instanceId); logs != containerLogs.end()) {
    droppedLogs = std::move(logs->second);
    containerLogs.erase(logs);
  }
  instanceComposes.erase(instanceId);
  globalStateStream->broadcast(GlobalStateUpdate{.instances = instancesByCreation(),
                                                 .eventType = "instance_removed",
                                                 .changedInstanceId = instanceId,
                                                 .instanceOrder = instanceOrder,
                                                 .orderVersion = orderVersion});
  logger.info("Instance removed successfully: " + instance.name);
  // An install that is still running sees that its instance is no longer
  // listed.
  removedInstances.erase(instanceId);
  // No call finds the logs any more: their followers end.
  for (const auto& [name, log] : droppedLogs) co_await log->end();
}

}  // namespace mirn
