// An instance's stop: it ends a start in progress and waits for its end, then
// stops the containers one at a time from the last started to the first and
// closes the port forwarders. The containers stay registered and their logs
// stay. A stop during an install that has not begun its start returns at
// once: the install starts nothing and ends stopped. The teardown is the
// clean-up of a failed start.
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_end.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "models/container_error.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"
#include "runtime/errors.h"

namespace mirn {

asio::awaitable<AppInstance> ContainerService::stopInstance(std::string instanceId) {
  auto body = stopInstanceBody(std::move(instanceId));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<void> ContainerService::stopContainer(std::shared_ptr<runtime::ContainerHandle> handle) {
  // A stop may take its whole grace period: a thread of its own. The end it
  // brings is the engine's own: nobody listens for it any more.
  auto stop = [handle] {
    handle->watchEnd(nullptr);
    handle->stop();
  };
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
  // During an install the install starts nothing any more: until its own
  // start has begun, its pulls, unpacks and creation go on without this
  // stop waiting for them, and the install ends with the instance stopped
  // (or in error when one of them fails). A start that runs (the install's
  // own) or waits for its turn ends at its next check.
  const bool duringInstall = installingInstances.contains(instanceId) && !removedInstances.contains(instanceId);
  if (duringInstall) stoppedInstalls.insert(instanceId);
  const bool installStarting = duringInstall && startingInstances.contains(instanceId);
  const bool cancelledStartup = cancelStartup(instanceId);
  if (duringInstall && !installStarting) {
    logger.info("Instance " + instanceId + " ends its install stopped");
    co_return instances.at(instanceId);
  }
  // The install keeps its own state until its end.
  if (cancelledStartup && !duringInstall && !removedInstances.contains(instanceId)) {
    AppInstance stopping = known->second;
    stopping.state = InstanceState::stopping;
    instances.insert_or_assign(instanceId, std::move(stopping));
  }
  // Once a start or install that holds the turn has ended: an install whose
  // start this stop ended ends right after it.
  const KeyedTurnQueues::Turn turn = co_await lifecycleTurns_.take(instanceId);
  // A removal that came first may have ended the instance.
  if (!instances.contains(instanceId)) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }

  if (cancelledStartup) {
    co_await updateInstanceStateBody(instanceId, withState(instanceId, InstanceState::stopping), "instance_stopping",
                                     "Cancelling startup");
    logger.info("Startup cancelled and cleaned up for instance: " + instanceId);
  }
  co_await updateInstanceStateBody(instanceId, withState(instanceId, InstanceState::stopping), "instance_stopping",
                                   "Stopping instance");

  // Read after the waits: no start runs while this stop holds the turn, so
  // the entry stays as it is until this stop erases it.
  std::vector<std::shared_ptr<runtime::ContainerHandle>> handles;
  if (const auto running = runningContainers.find(instanceId); running != runningContainers.end()) {
    handles = running->second;
    logger.debug("Stopping " + std::to_string(handles.size()) + " containers in reverse order");
  }
  // What a stop that fails shows of the containers that had ended before it.
  const AppInstance beforeStop = instances.at(instanceId);
  // The last ones, which this stop has stopped.
  std::size_t stoppedCount = 0;
  for (auto handle = handles.rbegin(); handle != handles.rend(); ++handle) {
    // Stored without an announcement; an instance being removed keeps the
    // removal's own value.
    if (instances.contains(instanceId) && !removedInstances.contains(instanceId)) {
      AppInstance marked = withState(instanceId, InstanceState::stopping);
      for (auto& [name, state] : marked.containerStates) state = ContainerState::stopping;
      instances.insert_or_assign(instanceId, std::move(marked));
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
      const auto firstStopped = handles.end() - static_cast<std::ptrdiff_t>(stoppedCount);
      std::vector<std::shared_ptr<runtime::ContainerHandle>> stopped(firstStopped, handles.end());
      std::vector<std::shared_ptr<runtime::ContainerHandle>> left(handles.begin(), firstStopped);
      co_await showFailedStop(instanceId, beforeStop.containerStates, std::move(stopped), std::move(left), text);
      const auto listed = instances.find(instanceId);
      throw ContainerError::stopFailed(listed != instances.end() ? listed->second.name : beforeStop.name, text);
    }
    ++stoppedCount;
    logger.debug("Container stopped successfully");
  }
  runningContainers.erase(instanceId);
  co_await stopPortForwarders(instanceId);

  AppInstance stopped = withState(instanceId, InstanceState::stopped);
  for (auto& [name, state] : stopped.containerStates) {
    forgetContainer(instanceId + "-" + name);
    state = ContainerState::stopped;
  }
  stopped.webURL.reset();
  stopped.portConflicts.clear();
  co_await updateInstanceStateBody(instanceId, stopped, "instance_stopped", "Instance stopped");
  logger.info("Instance stopped successfully: " + stopped.name);
  co_return stopped;
}

asio::awaitable<void> ContainerService::showFailedStop(std::string instanceId,
                                                       std::map<std::string, ContainerState> before,
                                                       std::vector<std::shared_ptr<runtime::ContainerHandle>> stopped,
                                                       std::vector<std::shared_ptr<runtime::ContainerHandle>> left,
                                                       std::string failure) {
  const std::string prefix = instanceId + "-";
  const auto nameOf = [&prefix](const std::shared_ptr<runtime::ContainerHandle>& handle) {
    return handle->id().starts_with(prefix) ? handle->id().substr(prefix.size()) : handle->id();
  };
  std::set<std::string> stoppedNames;
  for (const std::shared_ptr<runtime::ContainerHandle>& handle : stopped) stoppedNames.insert(nameOf(handle));
  std::set<std::string> leftNames;
  for (const std::shared_ptr<runtime::ContainerHandle>& handle : left) leftNames.insert(nameOf(handle));
  for (const std::string& name : stoppedNames) {
    co_await stopContainerForwarders(instanceId, name);
    forgetContainer(prefix + name);
  }

  // Read after the waits. An instance being removed keeps the removal's
  // own state.
  if (const auto listed = instances.find(instanceId);
      listed != instances.end() && !removedInstances.contains(instanceId)) {
    AppInstance shown = listed->second;
    for (auto& [name, state] : shown.containerStates) {
      const auto earlier = before.find(name);
      const bool endedBefore = earlier != before.end() && (earlier->second == ContainerState::stopped ||
                                                           earlier->second == ContainerState::error);
      if (stoppedNames.contains(name)) {
        state = ContainerState::stopped;
      } else if (endedBefore || !leftNames.contains(name)) {
        if (earlier != before.end()) state = earlier->second;
      } else {
        state = ContainerState::running;
      }
    }
    shown.state = stateOfContainers(shown.containerStates);
    if (shown.state != InstanceState::running) shown.webURL.reset();
    co_await updateInstanceStateBody(instanceId, std::move(shown), "stop_failed", failure);
  }

  // Those left run on as far as the engine knows, the one that did not stop
  // too: an end of theirs, come already or to come, is one nobody asked
  // for, recorded once this stop has ended.
  for (const std::shared_ptr<runtime::ContainerHandle>& handle : left) {
    auto watch = [handle, ended = endWatchFor(instanceId, nameOf(handle), nullptr)] {
      handle->watchEnd([ended, watched = std::weak_ptr(handle)](const runtime::InitEnd& end) { ended(watched, end); });
    };
    co_await runBlocking(*dependencies_.runtimePool, std::move(watch));
  }
}

asio::awaitable<std::map<std::string, std::string>> ContainerService::stopEverythingForShutdown() {
  auto body = [](std::shared_ptr<ContainerService> self) -> asio::awaitable<std::map<std::string, std::string>> {
    self->shuttingDown_ = true;
    // Every start and install in flight, whatever the listing shows: an
    // install starts nothing and ends its pulls, a start ends at its next
    // check.
    std::set<std::string> inFlight = self->installingInstances;
    for (const std::string& id : inFlight) {
      self->stoppedInstalls.insert(id);
      self->cancelInstallPulls(id);
    }
    for (const auto& [id, start] : self->startsInProgress) inFlight.insert(id);
    for (const auto& [id, pulls] : self->startingInstances) inFlight.insert(id);
    for (const std::string& id : inFlight) self->cancelStartup(id);
    // Their turns come once they, and what waited before them, have ended.
    for (const std::string& id : inFlight) {
      const KeyedTurnQueues::Turn turn = co_await self->lifecycleTurns_.take(id);
    }
    std::map<std::string, std::string> failures;
    std::vector<std::string> ids;
    for (const auto& [id, instance] : self->instances) ids.push_back(id);
    for (const std::string& id : ids) {
      {
        // What is queued for the instance (a user's stop, say) ends first,
        // so an instance it left stopped is not stopped a second time.
        const KeyedTurnQueues::Turn queued = co_await self->lifecycleTurns_.take(id);
      }
      // Read again: an earlier stop may have let a removal end.
      const auto stored = self->instances.find(id);
      if (stored == self->instances.end()) continue;
      if (stored->second.state == InstanceState::stopped && !self->runningContainers.contains(id)) continue;
      std::exception_ptr failure;
      try {
        co_await self->stopInstanceBody(id);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) failures.emplace(id, exceptionText(failure));
    }
    co_return failures;
  };
  co_return co_await onStrand(body(shared_from_this()));
}

AppInstance ContainerService::withState(const std::string& instanceId, InstanceState state) const {
  AppInstance instance = instances.at(instanceId);
  instance.state = state;
  return instance;
}

asio::awaitable<void> ContainerService::tearDownContainers(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                                           std::string instanceId, LoadedTemplate loadedTemplate) {
  if (handles.empty()) co_return;
  logger.info("Tearing down " + std::to_string(handles.size()) + " container(s) for instance " + instanceId);
  co_await stopEachInReverse(std::move(handles), "teardown");
  if (const std::shared_ptr<runtime::ContainerManager> manager = containerManager) {
    std::vector<std::string> ids;
    for (const ContainerConfig& config : loadedTemplate.containers) ids.push_back(instanceId + "-" + config.name);
    // The start's own failure is what its caller hears; what stayed of it
    // is logged, and goes with the instance's next start or removal.
    co_await deleteContainers(manager, std::move(ids));
  }
  for (const ContainerConfig& config : loadedTemplate.containers) forgetContainer(instanceId + "-" + config.name);
}

void ContainerService::forgetContainer(const std::string& containerId) {
  containerIPs.erase(containerId);
  previousCPUStats.erase(containerId);
}

asio::awaitable<std::vector<std::string>> ContainerService::deleteContainers(
    std::shared_ptr<runtime::ContainerManager> manager, std::vector<std::string> containerIds) {
  std::vector<std::string> stayed;
  for (const std::string& id : containerIds) {
    auto remove = [manager, id]() -> std::optional<std::string> {
      try {
        manager->deleteContainer(id);
      } catch (const runtime::RuntimeError& error) {
        if (error.code() == runtime::RuntimeErrorCode::notFound) return std::nullopt;
        return error.what();
      } catch (const std::exception& error) {
        return error.what();
      }
      return std::nullopt;
    };
    // A delete may take up to the runtime's deadline: a thread of its own,
    // so that deletes which hang never hold the pool other apps' starts need.
    if (std::optional<std::string> failure = co_await runLongCall(std::move(remove))) {
      logger.error("Cannot delete container " + id + ": " + *failure);
      stayed.push_back(std::move(*failure));
    }
  }
  co_return stayed;
}

}  // namespace mirn
