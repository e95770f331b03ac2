// An instance's stop: it ends a start in progress and waits for its end, then
// stops the containers one at a time from the last started to the first and
// closes the port forwarders. The containers stay registered and their logs
// stay. The teardown is the clean-up of a failed start.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "models/container_error.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"

namespace mirn {

asio::awaitable<AppInstance> ContainerService::stopInstance(std::string instanceId) {
  auto body = stopInstanceBody(std::move(instanceId));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<void> ContainerService::stopContainer(std::shared_ptr<runtime::ContainerHandle> handle) {
  // A stop may take its whole grace period: a thread of its own.
  auto stop = [handle] { handle->stop(); };
  co_await runLongCall(std::move(stop));
}

asio::awaitable<void> ContainerService::stopEachInReverse(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                                          std::string during) {
  for (auto handle = handles.rbegin(); handle != handles.rend(); ++handle) {
    std::exception_ptr failure;
    try {
      co_await stopContainer(*handle);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logger.error("Failed to stop container during " + during + ": " + exceptionText(failure));
  }
}

asio::awaitable<AppInstance> ContainerService::stopInstanceBody(std::string instanceId) {
  logger.info("Stopping instance: " + instanceId);
  const auto known = instances.find(instanceId);
  if (known == instances.end()) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  AppInstance instance = known->second;

  if (startingInstances.contains(instanceId)) {
    // Taking the id out and waiting for the start's end happen with no wait
    // in between, so the start's finishStartup always finds this stop.
    const std::shared_ptr<OneShotEvent> startEnded = cancelStartup(instanceId);
    instance.state = InstanceState::stopping;
    instances.insert_or_assign(instanceId, instance);
    co_await startEnded->wait();
    co_await updateInstanceStateBody(instanceId, instance, "instance_stopping", "Cancelling startup");
    logger.info("Startup cancelled and cleaned up for instance: " + instanceId);
    const auto again = instances.find(instanceId);
    if (again == instances.end()) throw ContainerError::instanceNotFound(instanceId);
    instance = again->second;
  }

  instance.state = InstanceState::stopping;
  co_await updateInstanceStateBody(instanceId, instance, "instance_stopping", "Stopping instance");

  if (const auto running = runningContainers.find(instanceId); running != runningContainers.end()) {
    const std::vector<std::shared_ptr<runtime::ContainerHandle>> handles = running->second;
    logger.debug("Stopping " + std::to_string(handles.size()) + " containers in reverse order");
    for (auto handle = handles.rbegin(); handle != handles.rend(); ++handle) {
      for (auto& [name, state] : instance.containerStates) state = ContainerState::stopping;
      // Stored without an announcement; an instance that was removed
      // meanwhile is not brought back.
      if (instances.contains(instanceId) && !removedInstances.contains(instanceId)) {
        instances.insert_or_assign(instanceId, instance);
      }
      logger.debug("Stopping container");
      std::exception_ptr failure;
      try {
        co_await stopContainer(*handle);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        const std::string text = exceptionText(failure);
        logger.error("Failed to stop container: " + text);
        throw ContainerError::stopFailed(instance.name, text);
      }
      logger.debug("Container stopped successfully");
    }
  }
  runningContainers.erase(instanceId);
  co_await stopPortForwarders(instanceId);
  for (const auto& [name, state] : instance.containerStates) forgetContainer(instanceId + "-" + name);

  instance.state = InstanceState::stopped;
  for (auto& [name, state] : instance.containerStates) state = ContainerState::stopped;
  instance.webURL.reset();
  instance.portConflicts.clear();
  co_await updateInstanceStateBody(instanceId, instance, "instance_stopped", "Instance stopped");
  logger.info("Instance stopped successfully: " + instance.name);
  co_return instance;
}

asio::awaitable<void> ContainerService::tearDownContainers(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                                           std::string instanceId, LoadedTemplate loadedTemplate) {
  if (handles.empty()) co_return;
  logger.info("Tearing down " + std::to_string(handles.size()) + " container(s) for instance " + instanceId);
  co_await stopEachInReverse(std::move(handles), "teardown");
  if (const std::shared_ptr<runtime::ContainerManager> manager = containerManager) {
    std::vector<std::string> ids;
    for (const ContainerConfig& config : loadedTemplate.containers) ids.push_back(instanceId + "-" + config.name);
    co_await deleteContainers(manager, std::move(ids));
  }
  for (const ContainerConfig& config : loadedTemplate.containers) forgetContainer(instanceId + "-" + config.name);
}

void ContainerService::forgetContainer(const std::string& containerId) {
  containerIPs.erase(containerId);
  previousCPUStats.erase(containerId);
}

asio::awaitable<void> ContainerService::deleteContainers(std::shared_ptr<runtime::ContainerManager> manager,
                                                         std::vector<std::string> containerIds) {
  for (const std::string& id : containerIds) {
    auto remove = [manager, id] {
      try {
        manager->deleteContainer(id);
      } catch (...) {
        // A registration that cannot go stays; nothing depends on it.
      }
    };
    co_await runBlocking(*dependencies_.runtimePool, std::move(remove));
  }
}

}  // namespace mirn
