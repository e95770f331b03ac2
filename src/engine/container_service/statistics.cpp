#include "engine/container_service/statistics.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "logic/cancellable_task.h"
#include "platform/exception_text.h"
#include "platform/operation_aborted.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"

namespace mirn {
namespace {

constexpr std::uint64_t kBytesPerMegabyte = 1024 * 1024;
// The limit shown for a container whose runtime reports none and whose
// template gives none.
constexpr std::uint64_t kDefaultMemoryLimitBytes = 512 * kBytesPerMegabyte;
constexpr auto kMonitorPause = std::chrono::seconds(2);

// The template's memory limit of the container (never the instance's
// override), or the default.
std::uint64_t templateMemoryLimitBytes(const ContainerConfig& config) {
  const std::optional<std::int64_t> memoryMB = config.resources ? config.resources->memoryMB : std::nullopt;
  if (!memoryMB || *memoryMB <= 0) return kDefaultMemoryLimitBytes;
  const auto megabytes = static_cast<std::uint64_t>(*memoryMB);
  return megabytes > UINT64_MAX / kBytesPerMegabyte ? UINT64_MAX : megabytes * kBytesPerMegabyte;
}

}  // namespace

double cpuUsagePercent(const std::optional<CpuReading>& previous, const CpuReading& current) {
  if (!previous || current.usageUsec < previous->usageUsec) return 0;
  const double elapsed = std::chrono::duration<double>(current.at - previous->at).count();
  if (!(elapsed > 0)) return 0;
  const double percent = static_cast<double>(current.usageUsec - previous->usageUsec) / (elapsed * 1'000'000) * 100;
  return percent >= 0 ? percent : 0;
}

double ContainerService::cpuUsagePercentFor(const std::string& key, std::uint64_t usageUsec) {
  const CpuReading current{usageUsec, dependencies_.clocks->wallNow()};
  std::optional<CpuReading> previous;
  if (const auto found = previousCPUStats.find(key); found != previousCPUStats.end()) previous = found->second;
  // Every reading is the next one's baseline, whoever took it.
  previousCPUStats.insert_or_assign(key, current);
  return cpuUsagePercent(previous, current);
}

asio::awaitable<std::optional<InstanceResourceMetrics>> ContainerService::collectStatistics(std::string instanceId) {
  const auto instance = instances.find(instanceId);
  if (instance == instances.end() || instance->second.state != InstanceState::running) co_return std::nullopt;
  auto runningHandles = [this, &instanceId] {
    const auto running = runningContainers.find(instanceId);
    return running == runningContainers.end() ? std::vector<std::shared_ptr<runtime::ContainerHandle>>{}
                                              : running->second;
  };
  if (runningHandles().empty()) co_return std::nullopt;
  const std::optional<LoadedTemplate> loaded =
      co_await readTemplate(instance->second.templateId, UnreadableTemplate::isAbsent);
  if (!loaded) co_return std::nullopt;

  // Taken after the catalog read and copied: a stop may change the list at
  // every wait.
  const std::vector<std::shared_ptr<runtime::ContainerHandle>> handles = runningHandles();
  if (handles.empty()) co_return std::nullopt;
  const std::string prefix = instanceId + "-";
  InstanceResourceMetrics sample;
  for (const std::shared_ptr<runtime::ContainerHandle>& handle : handles) {
    // Containers run under "<instance id>-<name>"; one the template does not
    // name is left out.
    if (!handle->id().starts_with(prefix)) continue;
    const std::string name = handle->id().substr(prefix.size());
    const auto config = std::ranges::find(loaded->containers, name, &ContainerConfig::name);
    if (config == loaded->containers.end()) continue;
    // One that ended by itself has nothing to measure.
    if (hasEnded(instanceId, name)) continue;

    runtime::ContainerStatistics statistics;
    try {
      auto read = [handle] { return handle->statistics(); };
      statistics = co_await runBlocking(*dependencies_.runtimePool, std::move(read));
    } catch (...) {
      // A subscriber that went away ends its sample here.
      if (isOperationAborted(std::current_exception())) throw;
      logger.error("Failed to get statistics for container " + name + ": " + exceptionText(std::current_exception()));
      continue;
    }
    // A stop or removal during the reading has forgotten the container: its
    // reading is no baseline for the next start.
    if (!runsUnder(instanceId, handle)) continue;
    if (!statistics.memory || !statistics.cpu) {
      logger.error("Statistics not available for container " + name);
      continue;
    }
    const double cpuPercent = cpuUsagePercentFor(handle->id(), statistics.cpu->usageUsec);
    const std::uint64_t limit =
        statistics.memory->limitBytes == 0 ? templateMemoryLimitBytes(*config) : statistics.memory->limitBytes;
    sample.containerMetrics.insert_or_assign(
        name, ResourceMetrics{cpuPercent, statistics.memory->usageBytes, limit, dependencies_.clocks->wallNow()});
  }
  if (sample.containerMetrics.empty()) co_return std::nullopt;
  sample.timestamp = dependencies_.clocks->wallNow();
  co_return sample;
}

bool ContainerService::runsUnder(const std::string& instanceId,
                                 const std::shared_ptr<runtime::ContainerHandle>& handle) const {
  const auto running = runningContainers.find(instanceId);
  if (!isRunning(instanceId) || running == runningContainers.end() ||
      std::ranges::find(running->second, handle) == running->second.end()) {
    return false;
  }
  // One that ended by itself stays recorded until the next start.
  const std::string prefix = instanceId + "-";
  return !handle->id().starts_with(prefix) || !hasEnded(instanceId, handle->id().substr(prefix.size()));
}

bool ContainerService::isRunning(const std::string& instanceId) const {
  const auto instance = instances.find(instanceId);
  return instance != instances.end() && instance->second.state == InstanceState::running;
}

asio::awaitable<void> ContainerService::refreshInstanceMetrics() {
  std::vector<std::string> runningIds;
  for (const auto& [id, instance] : instances) {
    if (instance.state == InstanceState::running) runningIds.push_back(id);
  }
  bool changed = false;
  for (const std::string& id : runningIds) {
    std::optional<InstanceResourceMetrics> metrics = co_await collectStatistics(id);
    // Only an instance that still runs shows metrics: a stop during the
    // sample has cleared them already.
    if (!metrics || !isRunning(id)) continue;
    instances.at(id).resourceMetrics = std::move(metrics);
    changed = true;
  }
  if (!changed) co_return;
  globalStateStream->broadcast(GlobalStateUpdate{.instances = instancesByCreation(),
                                                 .eventType = "metrics_updated",
                                                 .changedInstanceId = std::nullopt,
                                                 .instanceOrder = {},
                                                 .orderVersion = 0});
}

asio::awaitable<void> ContainerService::monitorStatistics(std::weak_ptr<ContainerService> weakService,
                                                          std::shared_ptr<ServiceClocks> clocks) {
  try {
    for (;;) {
      {
        const std::shared_ptr<ContainerService> service = weakService.lock();
        if (!service) co_return;
        auto cycle = service->refreshInstanceMetrics();
        co_await service->onStrand(std::move(cycle));
      }
      co_await clocks->sleep(kMonitorPause);
    }
  } catch (...) {
    // Cancelled: the service is going away.
  }
}

void ContainerService::startStatisticsMonitor() {
  if (statisticsMonitor_) return;
  statisticsMonitor_ = CancellableTask::spawn(dependencies_.executor, monitorStatistics(weak_from_this(), dependencies_.clocks));
}

}  // namespace mirn
