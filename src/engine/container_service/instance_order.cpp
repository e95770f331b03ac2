// The order in which the user wants the instances shown. Every change of it
// (creation, install and its undo, removal, a client's new order, the
// engine start's fit) takes its turn: it is computed from the order as it
// stands when the turn comes, saved, and only then set (the start's fit is
// kept even when its save fails, and is not saved when an instance file was
// passed over), so overlapping changes neither lose an id nor bring one
// back.
#include <algorithm>
#include <set>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "platform/worker_pool.h"

namespace mirn {

asio::awaitable<void> ContainerService::changeInstanceOrder(OrderChange change) {
  const TurnQueue::Turn turn = co_await orderTurns_.take();
  std::optional<std::vector<std::string>> order = change(instanceOrder);
  if (!order) co_return;
  auto save = [store = instanceOrderStore.get(), &order] { store->save(*order); };
  co_await runBlocking(std::move(save));
  // Saved: now memory follows.
  instanceOrder = std::move(*order);
  ++orderVersion;
}

asio::awaitable<void> ContainerService::appendToInstanceOrder(std::string instanceId) {
  auto append = [this, &instanceId](const std::vector<std::string>& current)
      -> std::optional<std::vector<std::string>> {
    // An instance whose removal has begun never comes back into the order.
    if (removedInstances.contains(instanceId) || std::ranges::find(current, instanceId) != current.end()) {
      return std::nullopt;
    }
    std::vector<std::string> order = current;
    order.push_back(instanceId);
    return order;
  };
  co_await changeInstanceOrder(std::move(append));
}

asio::awaitable<void> ContainerService::removeFromInstanceOrder(std::string instanceId) {
  auto remove = [&instanceId](const std::vector<std::string>& current) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> order = current;
    if (std::erase(order, instanceId) == 0) return std::nullopt;
    return order;
  };
  co_await changeInstanceOrder(std::move(remove));
}

asio::awaitable<void> ContainerService::restoreInstanceOrder(bool everyInstanceRestored) {
  // Taken like any change, though nothing else runs before initialize() ends.
  const TurnQueue::Turn turn = co_await orderTurns_.take();
  auto loadOrder = [store = instanceOrderStore.get()] { return store->load(); };
  const std::vector<std::string> stored = co_await runBlocking(std::move(loadOrder));
  std::set<std::string> ids;
  for (const auto& [id, instance] : instances) ids.insert(id);
  // Memory holds the fit even when its save fails: it names exactly the
  // instances restored, and the next start fits the file again.
  instanceOrder = InstanceOrderStore::reconcile(stored, ids);
  // The fit of a partial restore would drop the places of the instances
  // passed over, which come back once their files are mended.
  if (instanceOrder != stored && everyInstanceRestored) {
    // A failure ends the start-up here: no monitor, no auto-start.
    auto saveOrder = [store = instanceOrderStore.get(), order = instanceOrder] { store->save(order); };
    co_await runBlocking(std::move(saveOrder));
  }
}

asio::awaitable<InstanceOrderResult> ContainerService::setInstanceOrder(std::vector<std::string> order) {
  auto body = setInstanceOrderBody(std::move(order));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<InstanceOrderResult> ContainerService::setInstanceOrderBody(std::vector<std::string> order) {
  auto fit = [this, &order](const std::vector<std::string>& current) -> std::optional<std::vector<std::string>> {
    // The instances as they are when the turn comes: those a creation has
    // put into the order already included, those being removed left out.
    std::set<std::string> ids(current.begin(), current.end());
    for (const auto& [id, instance] : instances) ids.insert(id);
    std::erase_if(ids, [this](const std::string& id) { return removedInstances.contains(id); });
    return InstanceOrderStore::reconcile(order, ids);
  };
  co_await changeInstanceOrder(std::move(fit));
  // Read with no wait since the change was set.
  globalStateStream->broadcast(GlobalStateUpdate{.instances = instancesByCreation(),
                                                 .eventType = "instance_order_changed",
                                                 .changedInstanceId = std::nullopt,
                                                 .instanceOrder = instanceOrder,
                                                 .orderVersion = orderVersion});
  co_return InstanceOrderResult{instanceOrder, orderVersion};
}

asio::awaitable<std::vector<std::string>> ContainerService::getInstanceOrder() {
  auto body = [](std::shared_ptr<ContainerService> self) -> asio::awaitable<std::vector<std::string>> {
    co_return self->instanceOrder;
  };
  auto work = body(shared_from_this());
  co_return co_await onStrand(std::move(work));
}

}  // namespace mirn
