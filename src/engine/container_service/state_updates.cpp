/*
 * Stores an instance's new value in `instances` and tells its subscribers. The two operations
 * without the Body suffix only enter the strand; the Body coroutines read and write the service's
 * maps directly, so they must already run there. An update is first filtered, then adjusted to a
 * running install, stored, and handed to the broadcast. The broadcast looks the value up again, so
 * subscribers get what was stored, which may differ from what the caller passed.
 */
#include <algorithm>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"

namespace mirn {

asio::awaitable<void> ContainerService::updateInstanceState(std::string instanceId, AppInstance instance,
                                                            std::string eventType,
                                                            std::optional<std::string> message) {
  auto body = updateInstanceStateBody(std::move(instanceId), std::move(instance), std::move(eventType),
                                      std::move(message));
  co_await onStrand(std::move(body));
}

asio::awaitable<void> ContainerService::broadcastStateUpdate(std::string instanceId, std::string eventType,
                                                             std::optional<std::string> message) {
  auto body = broadcastStateUpdateBody(std::move(instanceId), std::move(eventType), std::move(message));
  co_await onStrand(std::move(body));
}

// Drops the update without an error when the instance is being removed or is unknown. Only a
// caller that sets `registers` can add a new id, so a late update cannot bring a deleted instance
// back.
asio::awaitable<void> ContainerService::updateInstanceStateBody(std::string instanceId, AppInstance instance,
                                                                std::string eventType,
                                                                std::optional<std::string> message,
                                                                bool registers) {
  // A removal lets through only its own updates, and an instance that has
  // gone comes back through none.
  if (removedInstances.contains(instanceId) && instance.state != InstanceState::removing) co_return;
  if (!registers && !instances.contains(instanceId)) co_return;

  // While an install runs, other states are held back: an update to running is stored as
  // installing. Values that arrive as installing or error skip this block and keep exactly the
  // progress they bring, even none.
  if (installingInstances.contains(instanceId) && instance.state != InstanceState::installing &&
      instance.state != InstanceState::error) {
    const auto stored = instances.find(instanceId);
    const bool storedHasProgress = stored != instances.end() && stored->second.installProgress.has_value();
    // The install is starting when the new value's progress says so, or
    // else the stored value's.
    const bool newStartingPhase = instance.installProgress && instance.installProgress->phase == InstallPhase::starting;
    const bool storedStartingPhase =
        storedHasProgress && stored->second.installProgress->phase == InstallPhase::starting;
    // Starting passes only in the install's starting phase: with that phase in the new or the
    // stored progress it stays starting, otherwise it becomes installing.
    if (!((newStartingPhase || storedStartingPhase) && instance.state == InstanceState::starting)) {
      instance.state = InstanceState::installing;
    }
    if (!instance.installProgress && storedHasProgress) instance.installProgress = stored->second.installProgress;
  }
  // Tested after the rewrite above, so a running update turned into installing loses its metrics
  // too.
  if (instance.state != InstanceState::running) instance.resourceMetrics.reset();

  instances.insert_or_assign(instanceId, std::move(instance));
  co_await broadcastStateUpdateBody(std::move(instanceId), std::move(eventType), std::move(message));
}

asio::awaitable<void> ContainerService::broadcastStateUpdateBody(std::string instanceId, std::string eventType,
                                                                 std::optional<std::string> message) {
  // No wait lies between this lookup and the last use of `stored`, so the iterator stays valid. An
  // id without a stream of its own still reaches the global one.
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  if (const auto stream = stateStreams.find(instanceId); stream != stateStreams.end()) {
    stream->second->broadcast(InstanceStateUpdate{stored->second, eventType, message});
  }
  // Read after the instance stream had its update, so the list holds every
  // change stored by then.
  globalStateStream->broadcast(GlobalStateUpdate{.instances = instancesByCreation(),
                                                 .eventType = std::move(eventType),
                                                 .changedInstanceId = instanceId,
                                                 .instanceOrder = instanceOrder,
                                                 .orderVersion = orderVersion});
  co_return;
}

// Returns copies, oldest first; instances created at the same time keep the order in which the map
// yields them.
std::vector<AppInstance> ContainerService::instancesByCreation() const {
  std::vector<AppInstance> list;
  list.reserve(instances.size());
  for (const auto& [id, instance] : instances) list.push_back(instance);
  std::stable_sort(list.begin(), list.end(),
                   [](const AppInstance& a, const AppInstance& b) { return a.createdAt < b.createdAt; });
  return list;
}

}  // namespace mirn
