// Containers that end by themselves: a process that exits, crashes or is
// killed. The runtime tells of every end of a booted container's init; the
// engine's own stops stop listening first, and an end that reaches the strand
// counts only when, at the instance's lifecycle turn, the container is still
// one the instance's start recorded and runs. Its state and the instance's
// then say so, the change is announced, both logs get a line, and its
// forwarders and statistics stop. The end of a container that a start under
// way has booted fails that start, and is shown at once, the instance in
// error. Nothing is restarted: the next start of the instance clears what is
// left and boots every container afresh.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_end.h"
#include "engine/container_service/container_service.h"
#include "logic/container_log.h"
#include "platform/exception_text.h"
#include "runtime/container.h"

namespace mirn {

std::string describeContainerEnd(const std::string& name, const runtime::InitEnd& end) {
  if (end.signal) return name + " was killed by signal " + std::to_string(*end.signal);
  return name + " exited with status " + std::to_string(end.status);
}

ContainerState stateAfterEnd(const runtime::InitEnd& end) {
  return end.status == 0 && !end.signal ? ContainerState::stopped : ContainerState::error;
}

InstanceState stateOfContainers(const std::map<std::string, ContainerState>& containerStates) {
  if (std::ranges::any_of(containerStates, [](const auto& entry) { return entry.second == ContainerState::error; })) {
    return InstanceState::error;
  }
  const bool allStopped = std::ranges::all_of(
      containerStates, [](const auto& entry) { return entry.second == ContainerState::stopped; });
  return allStopped ? InstanceState::stopped : InstanceState::running;
}

void ContainerEndSignal::note(const runtime::InitEnd& end) {
  {
    const std::lock_guard lock(mutex_);
    if (!end_) end_ = end;
  }
  stop_.request_stop();
}

std::optional<runtime::InitEnd> ContainerEndSignal::end() const {
  const std::lock_guard lock(mutex_);
  return end_;
}

bool StartupEnds::note(const std::string& name, const runtime::InitEnd& end) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!first_) first_ = Ended{name, end};
  }
  stop_.request_stop();
  return true;
}

std::optional<StartupEnds::Ended> StartupEnds::first() const {
  const std::lock_guard lock(mutex_);
  return first_;
}

std::optional<StartupEnds::Ended> StartupEnds::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  return first_;
}

ContainerService::EndWatch ContainerService::endWatchFor(std::string instanceId, std::string name,
                                                         std::shared_ptr<ContainerEndSignal> signal) {
  // The start under way, which boots the container.
  std::shared_ptr<StartupEnds> startupEnds;
  if (const auto starting = startupEnds_.find(instanceId); starting != startupEnds_.end()) {
    startupEnds = starting->second;
  }
  // Runs on the runtime's thread: it only tells the boot and the start, and
  // posts.
  return [service = weak_from_this(), instanceId = std::move(instanceId), name = std::move(name),
          signal = std::move(signal),
          startupEnds = std::move(startupEnds)](std::weak_ptr<runtime::ContainerHandle> handle,
                                                const runtime::InitEnd& end) {
    if (signal) signal->note(end);
    const bool failsStart = startupEnds && startupEnds->note(name, end);
    const std::shared_ptr<ContainerService> self = service.lock();
    if (!self) return;
    asio::co_spawn(self->strand_, noteContainerEnd(service, instanceId, name, std::move(handle), end, failsStart),
                   asio::detached);
  };
}

bool ContainerService::mayCountEnd(const std::string& instanceId) const {
  const auto listed = instances.find(instanceId);
  return listed != instances.end() && !removedInstances.contains(instanceId) &&
         listed->second.state != InstanceState::stopping && listed->second.state != InstanceState::removing;
}

bool ContainerService::hasEnded(const std::string& instanceId, const std::string& name) const {
  const auto instance = instances.find(instanceId);
  if (instance == instances.end() || !runningContainers.contains(instanceId)) return false;
  const auto state = instance->second.containerStates.find(name);
  return state != instance->second.containerStates.end() &&
         (state->second == ContainerState::stopped || state->second == ContainerState::error);
}

bool ContainerService::isRecorded(const std::string& instanceId,
                                  const std::weak_ptr<runtime::ContainerHandle>& handle) const {
  const auto running = runningContainers.find(instanceId);
  if (running == runningContainers.end()) return false;
  // Compared by owner, so a handle that has gone meanwhile matches nothing new.
  return std::ranges::any_of(running->second, [&handle](const std::shared_ptr<runtime::ContainerHandle>& recorded) {
    return !handle.owner_before(recorded) && !recorded.owner_before(handle);
  });
}

asio::awaitable<void> ContainerService::noteContainerEnd(std::weak_ptr<ContainerService> service,
                                                         std::string instanceId, std::string name,
                                                         std::weak_ptr<runtime::ContainerHandle> handle,
                                                         runtime::InitEnd end, bool failsStart) {
  const std::shared_ptr<ContainerService> self = service.lock();
  if (!self) co_return;
  try {
    // A stop or removal under way ended it.
    if (!self->mayCountEnd(instanceId)) co_return;
    // The start that booted it fails at its next check, which the clean-up
    // of what it awaits may hold up: the end is shown now.
    if (failsStart) {
      co_await self->recordContainerEnd(std::move(instanceId), std::move(name), end, true);
      co_return;
    }
    // A start under way may not have recorded it yet, so its end waits for
    // that start's end.
    if (!self->isRecorded(instanceId, handle) && !self->startingInstances.contains(instanceId)) co_return;
    const KeyedTurnQueues::Turn turn = co_await self->lifecycleTurns_.take(instanceId);
    // Read again at the turn: whatever held it may have stopped, removed or
    // restarted the instance.
    if (!self->mayCountEnd(instanceId) || !self->isRecorded(instanceId, handle)) co_return;
    const std::map<std::string, ContainerState>& states = self->instances.at(instanceId).containerStates;
    const auto state = states.find(name);
    if (state == states.end() || state->second != ContainerState::running) co_return;
    co_await self->recordContainerEnd(std::move(instanceId), std::move(name), end);
  } catch (...) {
    self->logger.error("Failed to record the end of container " + name + ": " +
                       exceptionText(std::current_exception()));
  }
}

asio::awaitable<void> ContainerService::recordContainerEnd(std::string instanceId, std::string name,
                                                           runtime::InitEnd end, bool failsStart) {
  const std::string text = describeContainerEnd(name, end);
  if (stateAfterEnd(end) == ContainerState::error) {
    logger.error("Instance " + instanceId + ": " + text);
  } else {
    logger.info("Instance " + instanceId + ": " + text);
  }

  AppInstance changed = instances.at(instanceId);
  changed.containerStates[name] = stateAfterEnd(end);
  changed.state = failsStart ? InstanceState::error : stateOfContainers(changed.containerStates);
  if (changed.state != InstanceState::running) changed.webURL.reset();
  if (changed.resourceMetrics) changed.resourceMetrics->containerMetrics.erase(name);
  forgetContainer(instanceId + "-" + name);
  co_await updateInstanceStateBody(instanceId, std::move(changed), "container_exited", text);

  std::shared_ptr<ContainerLog> log;
  if (const auto logs = containerLogs.find(instanceId); logs != containerLogs.end()) {
    if (const auto found = logs->second.find(name); found != logs->second.end()) log = found->second;
  }
  if (log) co_await log->appendClosingLine(text);
  co_await stopContainerForwarders(instanceId, name);
}

asio::awaitable<void> ContainerService::clearEndedRun(std::string instanceId) {
  const auto running = runningContainers.find(instanceId);
  if (running == runningContainers.end()) co_return;
  // Forgotten first: their ends are this start's own.
  const std::vector<std::shared_ptr<runtime::ContainerHandle>> handles = std::move(running->second);
  runningContainers.erase(running);
  logger.info("Clearing " + std::to_string(handles.size()) + " container(s) of the last run of instance " +
              instanceId);
  co_await stopEachInReverse(handles, "restart");
  co_await stopPortForwarders(instanceId);
  std::vector<std::string> ids;
  for (const std::shared_ptr<runtime::ContainerHandle>& handle : handles) {
    ids.push_back(handle->id());
    forgetContainer(handle->id());
  }
  if (const std::shared_ptr<runtime::ContainerManager> manager = containerManager) {
    co_await deleteContainers(manager, std::move(ids));
  }
}

}  // namespace mirn
