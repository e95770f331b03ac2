// Reads and seeds the instance manager's fields on its strand, from a test's
// thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "engine/container_service/container_boot.h"
#include "engine/container_service/container_service.h"
#include "runtime/container.h"
#include "runtime/testing/gate.h"

namespace mirn {

// Lets a test look into and change a ContainerService that is running on its own strand. Getters
// and setters go through visit, which posts a lambda to the strand and blocks the caller until it
// has run, so it sees the fields between two steps of the service's work and hands back copies.
// The awaitable members instead wrap the service's own coroutines, putting them on the strand
// while the caller waits on its own executor. Gates and futures let a test line up work in a known
// order before looking at the queues.
class ContainerServiceTestPeer {
 public:
  explicit ContainerServiceTestPeer(std::shared_ptr<ContainerService> service) : service_(std::move(service)) {}

  // Runs `visit(service)` on the strand and waits for its result. Call it
  // from the test's thread only, never from the event loop.
  template <class Visit>
  auto visit(Visit visit) const {
    using Result = std::invoke_result_t<Visit, ContainerService&>;
    // The visitor is held by reference, which works because the caller stays blocked in get()
    // until it has run. A lambda that returns a field returns it by value, so the copy is made on
    // the strand and later changes to the service do not show in it.
    std::packaged_task<Result()> task([service = service_, &visit] { return visit(*service); });
    auto result = task.get_future();
    asio::post(service_->strand_, [&task] { task(); });
    // An exception thrown by the visitor is kept by the task and rethrown here on the test's
    // thread, such as the std::out_of_range of an at() on an unknown id.
    return result.get();
  }

  // Parks the strand at the closed `gate` until the test opens it; work that
  // enters the strand meanwhile runs afterwards in the order it came.
  void holdStrand(runtime::testing::Gate& gate) const {
    // The gate is captured by reference and must outlive the wait. While it is closed, visit would
    // block too, so a thread that is to open the gate itself must do so before it calls a getter
    // or setter.
    asio::post(service_->strand_, [&gate] { gate.pass(); });
    gate.waitUntilParked();
  }
  // Starts `work` on the strand, behind what waits there already.
  template <class T>
  std::future<T> spawnOnStrand(asio::awaitable<T> work) const {
    // Returns at once; an exception that leaves the coroutine comes out of the future's get().
    return asio::co_spawn(service_->strand_, std::move(work), asio::use_future);
  }

  std::map<std::string, AppInstance> instances() const {
    return visit([](ContainerService& s) { return s.instances; });
  }
  // An instance without a merged document gives nullopt; looking it up with find adds no entry.
  std::optional<MergedCompose> compose(const std::string& id) const {
    return visit([&id](ContainerService& s) -> std::optional<MergedCompose> {
      const auto found = s.instanceComposes.find(id);
      if (found == s.instanceComposes.end()) return std::nullopt;
      return found->second;
    });
  }
  std::vector<std::string> instanceOrder() const {
    return visit([](ContainerService& s) { return s.instanceOrder; });
  }
  // How many order changes wait for their turn.
  std::size_t orderChangesWaiting() const {
    return visit([](ContainerService& s) { return s.orderTurns_.waiting(); });
  }
  std::uint64_t orderVersion() const {
    return visit([](ContainerService& s) { return s.orderVersion; });
  }
  // Both maps change in one visit, so no other work on the strand sees the instance without its
  // document. Without a compose argument, a document already stored under this id stays as it was.
  void seedInstance(const AppInstance& instance, std::optional<MergedCompose> compose = std::nullopt) const {
    visit([&](ContainerService& s) {
      s.instances.insert_or_assign(instance.id, instance);
      if (compose) s.instanceComposes.insert_or_assign(instance.id, *compose);
    });
  }
  void setInstance(const AppInstance& instance) const {
    visit([&](ContainerService& s) { s.instances.insert_or_assign(instance.id, instance); });
  }
  // The document must have been seeded, or at() throws. The edit runs on the strand, so it must
  // not call back into the peer's blocking members: they would wait for the strand that the edit
  // itself occupies.
  void editCompose(const std::string& id, const std::function<void(MergedCompose&)>& edit) const {
    visit([&](ContainerService& s) { edit(s.instanceComposes.at(id)); });
  }
  // Only adds the id to the set; the instance's entry, document and logs stay where they are.
  void markRemoved(const std::string& id) const {
    visit([&](ContainerService& s) { s.removedInstances.insert(id); });
  }
  void markInstalling(const std::string& id) const {
    visit([&](ContainerService& s) { s.installingInstances.insert(id); });
  }
  std::set<std::string> installingInstances() const {
    return visit([](ContainerService& s) { return s.installingInstances; });
  }
  std::set<std::string> removedInstances() const {
    return visit([](ContainerService& s) { return s.removedInstances; });
  }
  bool isInitialized() const {
    return visit([](ContainerService& s) { return s.isInitialized; });
  }
  // Makes the instance's map of logs if there is none and replaces a log already held for this
  // container.
  void seedLog(const std::string& id, const std::string& container, std::shared_ptr<ContainerLog> log) const {
    visit([&](ContainerService& s) { s.containerLogs[id][container] = std::move(log); });
  }
  ContainerService::RuntimeStatus runtimeStatus() const {
    return visit([](ContainerService& s) { return s.runtimeStatus; });
  }
  std::size_t stateStreamCount() const {
    return visit([](ContainerService& s) { return s.stateStreams.size(); });
  }
  // This and the next two getters read the field directly on the calling thread, so they return
  // even while the strand is held at a gate.
  std::shared_ptr<GlobalStateStream> globalStateStream() const { return service_->globalStateStream; }
  std::shared_ptr<ConfigurationChangeStream> configurationChangeStream() const {
    return service_->configurationChangeStream;
  }
  // A reference to the service's own pointer, not a copy: it shows later changes and must not be
  // used once the service is gone.
  const std::shared_ptr<runtime::ImageStore>& imageStore() const { return service_->imageStore; }

  // Members that run on the strand, started from the event loop.
  asio::awaitable<void> ensureContainerManager() const {
    // The coroutine starts only when it is awaited or run, and reads service_ then, so the peer
    // must still exist at that point.
    co_await asio::co_spawn(service_->strand_, service_->ensureContainerManager(), asio::use_awaitable);
  }
  asio::awaitable<void> openSnapshotStore() const {
    co_await asio::co_spawn(service_->strand_, service_->openSnapshotStore(), asio::use_awaitable);
  }
  // The parameters are taken by value so that they live in the coroutine's frame until the boot
  // takes them over.
  asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> bootContainer(
      ContainerService::ContainerBootParams params) const {
    co_return co_await asio::co_spawn(service_->strand_, service_->bootContainer(std::move(params)),
                                      asio::use_awaitable);
  }
  asio::awaitable<ContainerService::StartedContainer> startContainer(
      ContainerConfig config, std::string instanceId, ContainerService::LoadedTemplate loadedTemplate,
      std::map<std::string, std::string> portVariables,
      std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers,
      std::map<std::string, std::map<std::string, std::string>> startedEnvironments) const {
    co_return co_await asio::co_spawn(
        service_->strand_,
        service_->startContainer(std::move(config), std::move(instanceId), std::move(loadedTemplate),
                                 std::move(portVariables), std::move(startedContainers),
                                 std::move(startedEnvironments)),
        asio::use_awaitable);
  }
  // The instance's map of container logs, which a start-up makes first.
  void seedLogs(const std::string& id) const {
    visit([&](ContainerService& s) { s.containerLogs[id]; });
  }
  // A start-up in progress, and a stop that ends it.
  void markStarting(const std::string& id) const {
    // A second call puts a fresh stop source in place of the first, so a stop requested through
    // the entry no longer reaches tokens of the earlier one.
    visit([&](ContainerService& s) { s.startingInstances.insert_or_assign(id, std::stop_source()); });
  }
  // Only drops the entry and requests no stop, so work listening to its token is not woken;
  // stopStartup goes through the service's own cancellation instead.
  void cancelStartup(const std::string& id) const {
    visit([&](ContainerService& s) { s.startingInstances.erase(id); });
  }
  // As a stop or removal cancels a start: what the start awaits ends too.
  void stopStartup(const std::string& id) const {
    visit([&](ContainerService& s) { s.cancelStartup(id); });
  }
  // Null both for an instance without a map of logs and for a container missing from it;
  // hasContainerLogs tells the two apart.
  std::shared_ptr<ContainerLog> containerLog(const std::string& id, const std::string& container) const {
    return visit([&](ContainerService& s) -> std::shared_ptr<ContainerLog> {
      const auto logs = s.containerLogs.find(id);
      if (logs == s.containerLogs.end()) return nullptr;
      const auto found = logs->second.find(container);
      return found == logs->second.end() ? nullptr : found->second;
    });
  }
  void startStatisticsMonitor() const {
    visit([](ContainerService& s) { s.startStatisticsMonitor(); });
  }
  std::map<std::string, std::string> containerIPs() const {
    return visit([](ContainerService& s) { return s.containerIPs; });
  }
  std::shared_ptr<runtime::ContainerManager> containerManager() const {
    return visit([](ContainerService& s) { return s.containerManager; });
  }
  std::shared_ptr<runtime::Network> sharedNetwork() const {
    return visit([](ContainerService& s) { return s.sharedNetwork; });
  }
  // How many set-ups wait for the container-manager set-up in flight.
  std::size_t joinedManagerSetups() const {
    // Zero means either that no set-up is in flight or that nobody has joined the one that is.
    return visit([](ContainerService& s) { return s.managerSetup_ ? s.managerSetup_->joinedCount() : 0; });
  }
  // The ids of the instance's running containers in their recorded order;
  // nothing when it has no entry.
  std::optional<std::vector<std::string>> runningContainers(const std::string& id) const {
    return visit([&](ContainerService& s) -> std::optional<std::vector<std::string>> {
      const auto found = s.runningContainers.find(id);
      // No entry differs from an empty list: after setRunningContainers(id, {}) the result is an
      // empty vector, not nullopt.
      if (found == s.runningContainers.end()) return std::nullopt;
      std::vector<std::string> ids;
      for (const auto& handle : found->second) ids.push_back(handle->id());
      return ids;
    });
  }
  // Throws std::out_of_range when the instance has no entry, where runningContainers returns
  // nullopt. The handles are shared with the service, not copies of the containers.
  std::vector<std::shared_ptr<runtime::ContainerHandle>> runningHandles(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.runningContainers.at(id); });
  }
  // Replaces the whole recorded list and neither starts nor stops a container.
  void setRunningContainers(const std::string& id,
                            std::vector<std::shared_ptr<runtime::ContainerHandle>> handles) const {
    visit([&](ContainerService& s) { s.runningContainers.insert_or_assign(id, std::move(handles)); });
  }
  std::size_t portForwarderCount(const std::string& id) const {
    return visit([&](ContainerService& s) -> std::size_t {
      const auto found = s.portForwarders.find(id);
      return found == s.portForwarders.end() ? 0 : found->second.size();
    });
  }
  // How many starts wait for the start of the instance in progress.
  std::size_t joinedStarts(const std::string& id) const {
    // Zero also when no start of the instance is in progress.
    return visit([&](ContainerService& s) -> std::size_t {
      const auto found = s.startsInProgress.find(id);
      return found == s.startsInProgress.end() ? 0 : found->second.outcome->joinedCount();
    });
  }
  // How many starts, stops and removals of the instance wait for their turn.
  std::size_t lifecycleWaiters(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.lifecycleTurns_.waiting(id); });
  }
  // How many edits of the instance's merged document wait for their turn.
  std::size_t editWaiters(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.editTurns_.waiting(id); });
  }
  // Takes the instance's edit turn as an edit does; the test lets it go by
  // resetting it on the strand.
  std::optional<KeyedTurnQueues::Turn> takeEditTurn(const std::string& id) const {
    // The lambda captures nothing: the service and the key come in as parameters, which the
    // coroutine's frame keeps across its suspension.
    auto take = [](std::shared_ptr<ContainerService> s,
                   std::string key) -> asio::awaitable<std::optional<KeyedTurnQueues::Turn>> {
      co_return co_await s->editTurns_.take(std::move(key));
    };
    // Blocks the test's thread until the turn is granted, so an edit that already holds the turn
    // must be able to finish without this thread's help.
    return spawnOnStrand(take(service_, id)).get();
  }
  bool isStarting(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.startingInstances.contains(id); });
  }
  bool isRemoved(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.removedInstances.contains(id); });
  }
  bool isInstalling(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.installingInstances.contains(id); });
  }
  // True as soon as the map exists, even an empty one as seedLogs leaves it.
  bool hasContainerLogs(const std::string& id) const {
    return visit([&](ContainerService& s) { return s.containerLogs.contains(id); });
  }
  void setContainerIP(const std::string& key, const std::string& address) const {
    visit([&](ContainerService& s) { s.containerIPs.insert_or_assign(key, address); });
  }
  // The caller chooses only the key; cpuSampleKeys reads back keys alone, which shows whether a
  // sample was kept or dropped.
  void setCPUSample(const std::string& key) const {
    visit([&](ContainerService& s) { s.previousCPUStats.insert_or_assign(key, CpuReading{1, Date()}); });
  }
  std::set<std::string> cpuSampleKeys() const {
    return visit([](ContainerService& s) {
      std::set<std::string> keys;
      for (const auto& [key, sample] : s.previousCPUStats) keys.insert(key);
      return keys;
    });
  }
  // Awaits the service's own teardown on the strand, so the caller continues only once it has
  // ended, and gets the exception if it fails.
  asio::awaitable<void> tearDownContainers(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                           std::string instanceId,
                                           ContainerService::LoadedTemplate loadedTemplate) const {
    co_await asio::co_spawn(service_->strand_,
                            service_->tearDownContainers(std::move(handles), std::move(instanceId),
                                                         std::move(loadedTemplate)),
                            asio::use_awaitable);
  }
  std::shared_ptr<SnapshotStore> snapshotStore() const {
    return visit([](ContainerService& s) { return s.snapshotStore; });
  }

 private:
  // Shared ownership: the service lives at least as long as the peer, so a test that needs it
  // destroyed must let go of the peer as well.
  std::shared_ptr<ContainerService> service_;
};

}  // namespace mirn
