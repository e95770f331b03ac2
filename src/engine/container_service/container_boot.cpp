// A container's boot: its own root filesystem, volumes, seed folders and init
// files, its creation and start through the container manager, its address
// and its health checks. A stop of the instance during the boot, or any
// failure once the manager has been asked to create the container, stops and
// deletes the container again.
#include "engine/container_service/container_boot.h"

#include <fcntl.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/container_service/container_end.h"
#include "engine/container_service/container_folders.h"
#include "engine/container_service/container_health_check_context.h"
#include "engine/container_service/environment_entries.h"
#include "engine/container_service/instance_folder.h"
#include "engine/container_service/rootfs_copy.h"
#include "engine/container_service/shielded.h"
#include "engine/container_service/stoppable_await.h"
#include "engine/snapshot_store.h"
#include "logic/mirn_logger.h"
#include "models/container_error.h"
#include "models/instance_state.h"
#include "platform/clocks.h"
#include "platform/long_call.h"
#include "platform/long_jobs.h"
#include "platform/file_contents.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "platform/worker_pool.h"
#include "runtime/errors.h"
#include "runtime/mount.h"
#include "runtime/oci_types.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultCpus = 2;
constexpr std::int64_t kDefaultMemoryMB = 512;
constexpr std::int64_t kMemoryMBLimit = std::int64_t{1} << 44;
constexpr std::int64_t kBytesPerMB = 1024 * 1024;
constexpr const char* kRootFilesystem = "rootfs.ext4";

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

// The CPUs a container gets: a fraction of one CPU as it is, whole CPUs
// truncated; a value that is no positive number counts as none.
double cpusFor(const std::optional<ResourceLimits>& resources) {
  if (!resources || !resources->cpuCores) return kDefaultCpus;
  const double cores = *resources->cpuCores;
  if (!std::isfinite(cores) || !(cores > 0)) return kDefaultCpus;
  return cores < 1 ? cores : std::trunc(cores);
}

// The memory a container gets, in bytes; a limit that no machine can give
// fails the boot.
std::uint64_t memoryBytesFor(const ContainerConfig& config) {
  std::int64_t megabytes = kDefaultMemoryMB;
  if (config.resources && config.resources->memoryMB) megabytes = *config.resources->memoryMB;
  if (megabytes <= 0 || megabytes >= kMemoryMBLimit) {
    throw ContainerError::startFailed(config.name, "Invalid memory limit: " + std::to_string(megabytes) + " MB");
  }
  return static_cast<std::uint64_t>(megabytes) * kBytesPerMB;
}

std::string withoutPrefixLength(const std::string& address) {
  return address.substr(0, address.find('/'));
}

// Check commands may run up to their time limit: each on a thread of its own.
// What the boot prepares on disk and hands to the configure callback.
struct PreparedFolders {
  std::shared_ptr<const UniqueFd> bootLog;
  std::vector<runtime::Mount> volumeMounts;
};

// The root filesystem image in the container's folder (`relative` below
// the instance's folder) opened read-write, when it is there; fails naming
// the part that is a link or anything but a folder or a regular file.
std::shared_ptr<const UniqueFd> openRootFilesystem(const OwnFolder& instance, const std::string& relative) {
  const std::optional<OwnFolder> folder = instance.folderIfPresent(relative);
  if (!folder) return nullptr;
  std::optional<UniqueFd> file = folder->openFileIfPresent(kRootFilesystem, O_RDWR);
  if (!file) return nullptr;
  return std::make_shared<const UniqueFd>(std::move(*file));
}

// Stops the container (when it was made) and deletes it, ignoring errors.
asio::awaitable<void> removeContainer(std::shared_ptr<runtime::ContainerManager> manager,
                                      std::shared_ptr<runtime::ContainerHandle> handle, std::string containerId) {
  if (handle) {
    auto stop = [handle] {
      handle->watchEnd(nullptr);
      handle->stop();
    };
    try {
      co_await runLongCall(std::move(stop));
    } catch (...) {
    }
  }
  auto remove = [manager, containerId] {
    try {
      manager->deleteContainer(containerId);
    } catch (...) {
    }
  };
  co_await runLongCall(std::move(remove));
}

}  // namespace

std::chrono::seconds ContainerService::healthCheckTimeout(const ContainerConfig& config) {
  constexpr std::int64_t kLeast = 120;
  if (config.healthChecks.empty()) return std::chrono::seconds(kLeast);
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  for (const HealthCheckConfig& check : config.healthChecks) {
    const std::int64_t need =
        saturatingAdd(saturatingAdd(check.startPeriodSeconds, saturatingMultiply(check.intervalSeconds, check.retries)),
                      saturatingMultiply(check.timeoutSeconds, saturatingAdd(check.retries, 1)));
    longest = std::max(longest, need);
  }
  return std::chrono::seconds(std::max(saturatingAdd(longest, 30), kLeast));
}

ContinuousClock::duration ContainerService::healthCheckBudget(const ContainerConfig& config) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(ContinuousClock::duration::max());
  const std::chrono::seconds seconds = healthCheckTimeout(config);
  return seconds >= kLongest ? ContinuousClock::duration::max() : ContinuousClock::duration(seconds);
}

bool ContainerService::startupCancelled(const std::string& instanceId) const {
  return !startingInstances.contains(instanceId);
}

std::stop_token ContainerService::startupStop(const std::string& instanceId) const {
  if (const auto starting = startingInstances.find(instanceId); starting != startingInstances.end()) {
    return starting->second.get_token();
  }
  std::stop_source ended;
  ended.request_stop();
  return ended.get_token();
}

asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> ContainerService::bootContainer(ContainerBootParams params) {
  const ContainerConfig& config = params.containerConfig;
  const std::string name = config.name;
  const double cpus = cpusFor(config.resources);
  const std::uint64_t memoryBytes = memoryBytesFor(config);

  const std::shared_ptr<runtime::ContainerManager> manager = containerManager;
  if (!manager) throw ContainerError::startFailed(name, "Container manager not initialized");
  asio::thread_pool& runtimePool = *dependencies_.runtimePool;
  const std::string containerId = params.containerId;

  // A record left by an earlier boot of this container goes first; what of
  // it cannot go (a mount kept busy) ends the boot, named.
  auto deleteStale = [manager, containerId, name] {
    try {
      manager->deleteContainer(containerId);
    } catch (const runtime::RuntimeError& error) {
      if (error.code() == runtime::RuntimeErrorCode::notFound) return;
      throw ContainerError::startFailed(name, std::string("cannot remove what its last run left: ") + error.what());
    } catch (const std::exception& error) {
      throw ContainerError::startFailed(name, std::string("cannot remove what its last run left: ") + error.what());
    }
  };
  // Each call of the runtime may take up to its deadline: a thread of its
  // own, so that calls which hang never hold the pool another app's start
  // needs.
  co_await runLongCall(std::move(deleteStale));

  // Everything below the instance's folder is reached from its descriptor
  // without following a link: a link in place of the container's folder or
  // the data folder could lead outside, or to another app's image, which
  // would then be mounted twice.
  const std::string containerFolder = "containers/" + name;
  auto openInstance = [root = folders.data, dataPath = params.instance.dataPath, name] {
    try {
      return instanceFolder(root, dataPath, true);
    } catch (const std::exception& error) {
      throw ContainerError::startFailed(name, error.what());
    }
  };
  const OwnFolder instance = co_await runBlocking(std::move(openInstance));
  const fs::path rootfs = instance.pathOf(containerFolder) / kRootFilesystem;

  // The container's own root filesystem is copied once and kept from then
  // on, whatever happens to its image. It is opened as it is, and the
  // runtime attaches this very file.
  auto openRootfs = [instance, containerFolder, name] {
    try {
      return openRootFilesystem(instance, containerFolder);
    } catch (const std::exception& error) {
      throw ContainerError::startFailed(name, error.what());
    }
  };
  std::shared_ptr<const UniqueFd> rootfsFile = co_await runBlocking(openRootfs);
  // A cancelled start writes nothing more into the instance's folder.
  checkStartupGoesOn(params.instanceId);
  if (!rootfsFile) {
    SnapshotStore* const snapshots = snapshotStore.get();
    if (!snapshots) throw ContainerError::startFailed(name, "Snapshot store not initialized");
    // Held as a value: the copy reaches the snapshot from it whatever becomes
    // of the store meanwhile.
    const OwnFolder snapshotsFolder = snapshots->snapshotsFolder();
    const fs::path snapshot =
        co_await snapshots->getOrCreateSnapshot(params.image, runtime::Platform::host(), startupStop(params.instanceId));
    checkStartupGoesOn(params.instanceId);
    // A long job: its time grows with the image. The start's stop takes it
    // out of the queue, or ends it after the extent it copies.
    auto copy = [snapshotsFolder, snapshot, instance, containerFolder](std::stop_token stop) {
      const UniqueFd in = openSnapshot(snapshotsFolder, snapshot);
      copyRootFilesystem(in, snapshot, instance.folder(containerFolder, true), kRootFilesystem, [&stop](std::uint64_t) {
        if (stop.stop_requested()) throw LongJobStopped();
      });
    };
    try {
      co_await runLongJob(std::move(copy), startupStop(params.instanceId));
    } catch (const LongJobStopped&) {
      checkStartupGoesOn(params.instanceId);
      throw;
    } catch (const OwnFolderError& error) {
      throw ContainerError::startFailed(name, error.what());
    } catch (const NotRegularFileError& error) {
      throw ContainerError::startFailed(name, error.what());
    }
    checkStartupGoesOn(params.instanceId);
    rootfsFile = co_await runBlocking(openRootfs);
    if (!rootfsFile) throw ContainerError::startFailed(name, "its root filesystem " + rootfs.string() + " vanished");
  }

  // The boot log, volumes, seed folders and init files; init files are
  // written at every boot, so each boot restores the template's content. The
  // runtime gets the boot log and the volume folders as they were opened.
  auto prepare = [&config, &params, instance, containerFolder, this] {
    PreparedFolders prepared;
    try {
      prepared.bootLog = std::make_shared<const UniqueFd>(
          instance.folder(containerFolder, true).openFile("bootlog.log", O_WRONLY | O_APPEND | O_CREAT));
      const OwnFolder dataFolder = instance.folder("data", true);
      for (const PreparedVolume& volume :
           prepareContainerFolders(config, params.loadedTemplate.initFileContents, dataFolder, logger)) {
        const std::string host = volume.hostFolder.string();
        runtime::Mount mount = runtime::Mount::bind(host, volume.volume.containerPath, volume.volume.readOnly);
        mount.sourceFolder = volume.folder;
        prepared.volumeMounts.push_back(std::move(mount));
        logger.debug("Prepared volume mount: " + host + " -> " + volume.volume.containerPath);
      }
    } catch (const OwnFolderError& error) {
      throw ContainerError::startFailed(config.name, error.what());
    } catch (const NotRegularFileError& error) {
      throw ContainerError::startFailed(config.name, error.what());
    }
    return prepared;
  };
  PreparedFolders prepared = co_await runBlocking(std::move(prepare));

  // The callback runs inside the manager's create on a pool thread: it works
  // on copies only. The main process keeps the runtime's default
  // capabilities: containers share the host's kernel.
  runtime::ConfigureContainer configure =
      [cpus, memoryBytes, bootLog = std::move(prepared.bootLog), writer = params.logWriter, command = config.command,
       workingDirectory = config.workingDirectory, user = params.containerUser, envVars = params.envVars,
       mounts = std::move(prepared.volumeMounts), hostname = name](runtime::ContainerConfiguration& configuration) {
        configuration.cpus = cpus;
        configuration.memoryBytes = memoryBytes;
        configuration.bootLog = bootLog;
        configuration.process.stdoutWriter = writer;
        configuration.process.stderrWriter = writer;
        if (command && !command->empty()) configuration.process.args = *command;
        if (workingDirectory) configuration.process.cwd = *workingDirectory;
        if (user) configuration.process.user = *user;
        mergeEnvironment(configuration.process.env, envVars);
        configuration.mounts.insert(configuration.mounts.end(), mounts.begin(), mounts.end());
        configuration.hosts = runtime::defaultHosts();
        configuration.hostname = hostname;
      };

  std::shared_ptr<runtime::ContainerHandle> handle;
  const std::string instanceId = params.instanceId;
  // Heard from the runtime's thread as soon as the container's init ends,
  // however it ends: the health-check wait below ends with it.
  const auto ended = std::make_shared<ContainerEndSignal>();
  std::exception_ptr failure;
  try {
    runtime::Mount rootfsMount = runtime::Mount::block(rootfs.string(), "ext4", "/");
    rootfsMount.sourceFile = std::move(rootfsFile);
    // Its network's calls may hang until their deadline: a thread of its
    // own, and the start's stop ends them.
    auto createContainer = [manager, containerId, image = params.image, rootfsMount, configure,
                            watch = endWatchFor(instanceId, name, ended), stop = startupStop(instanceId)] {
      std::shared_ptr<runtime::ContainerHandle> made =
          manager->createContainer(containerId, image, rootfsMount, true, configure, stop);
      made->watchEnd([watch, watched = std::weak_ptr(made)](const runtime::InitEnd& end) { watch(watched, end); });
      return made;
    };
    try {
      handle = co_await runLongCall(std::move(createContainer));
    } catch (...) {
      if (!startupCancelled(instanceId)) throw;
    }
    if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");
    logger.debug("Creating and starting container: " + containerId);
    // A stop of the start ends the runtime's calls at once, and the start
    // fails as stopped; the clean-up below removes what they made.
    auto create = [handle, stop = startupStop(instanceId)] { handle->create(stop); };
    try {
      co_await runLongCall(std::move(create));
    } catch (...) {
      if (!startupCancelled(instanceId)) throw;
    }
    if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");

    // Start periods count from just before the start.
    const ContinuousClock::time_point started = ContinuousClock::now();
    auto start = [handle, stop = startupStop(instanceId)] { handle->start(stop); };
    try {
      co_await runLongCall(std::move(start));
    } catch (...) {
      if (!startupCancelled(instanceId)) throw;
    }
    if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");

    auto readInterfaces = [handle] { return handle->networkInterfaces(); };
    const std::vector<runtime::NetworkInterface> interfaces =
        co_await runBlocking(runtimePool, std::move(readInterfaces));
    if (!interfaces.empty()) {
      const std::string address = withoutPrefixLength(interfaces.front().ipv4Address);
      containerIPs[containerId] = address;
      logger.info("Container " + name + " assigned IP: " + address);
    }
    const auto address = containerIPs.find(containerId);
    if (config.healthChecks.empty() || address == containerIPs.end()) co_return handle;

    logger.info("Waiting for " + name + " health checks...");
    const ContainerHealthCheckContext context(address->second, handle, params.envVars, callsOnThreadsOfTheirOwn());
    HealthCheckTarget target{name, config.healthChecks, config.exposedPorts};
    const ContinuousClock::duration budget = healthCheckBudget(config);
    // A stop of the start, or the container's end, ends the checks at once,
    // not at their budget.
    std::stop_source checksStop;
    auto stopChecks = [&checksStop] { checksStop.request_stop(); };
    const std::stop_callback onStartupStop(startupStop(instanceId), stopChecks);
    const std::stop_callback onEnd(ended->stopToken(), stopChecks);
    auto checks = healthCheckRunner.runChecks(std::move(target), context, budget, started);
    std::vector<HealthCheckResult> results;
    std::exception_ptr checksFailure;
    try {
      results = co_await awaitUntilStopped(std::move(checks), checksStop.get_token());
    } catch (...) {
      checksFailure = std::current_exception();
    }
    if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");
    if (const std::optional<runtime::InitEnd> end = ended->end()) {
      const std::string text = describeContainerEnd(name, *end) + " before it became healthy";
      logger.error(text);
      if (const auto known = instances.find(instanceId); known != instances.end()) {
        AppInstance updated = known->second;
        updated.containerStates[name] = stateAfterEnd(*end);
        co_await updateInstanceStateBody(instanceId, std::move(updated), "container_exited", text);
      }
      throw ContainerError::startFailed(name, text);
    }
    // Another container of the start has ended.
    checkStartupGoesOn(instanceId);
    if (checksFailure) std::rethrow_exception(checksFailure);
    if (std::all_of(results.begin(), results.end(), [](const HealthCheckResult& r) { return r.passed; })) {
      co_return handle;
    }
    logger.error("Health checks for " + name + " failed");
    if (const auto known = instances.find(instanceId); known != instances.end()) {
      AppInstance updated = known->second;
      updated.containerStates[name] = ContainerState::error;
      co_await updateInstanceStateBody(instanceId, std::move(updated), "container_error",
                                       name + " health checks failed");
    }
    throw ContainerError::healthCheckFailed(name);
  } catch (...) {
    failure = std::current_exception();
  }

  // The clean-up runs to its end even when the boot itself was cancelled.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await spawnShielded(executor, removeContainer(manager, handle, containerId));
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  std::rethrow_exception(failure);
}

}  // namespace mirn
