// A container's start within its instance's start-up: its dependencies'
// checks, its log, environment, user and resources, its image, and its boot.
#include "engine/container_service/container_start.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "engine/container_service/container_boot.h"
#include "engine/container_service/container_end.h"
#include "engine/container_service/container_health_check_context.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service/stoppable_await.h"
#include "engine/instance_configuration.h"
#include "engine/log_writer.h"
#include "engine/snapshot_store.h"
#include "engine/variable_substitution.h"
#include "logic/container_log.h"
#include "logic/text_join.h"
#include "models/container_error.h"
#include "models/instance_state.h"
#include "platform/clocks.h"
#include "platform/worker_pool.h"
#include "runtime/errors.h"

namespace mirn {
namespace {

// Accepts only text that is a decimal number from end to end: from_chars takes no sign or leading
// space, the end check refuses trailing characters ("12a"), and a number above 4294967295 comes
// back as an out-of-range error. Each of these gives nullopt, which the caller turns into its own
// exception.
std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Continues the search behind the text just written, so a replacement that contains `from` is not
// matched again. `from` must not be empty, as an empty string is found at each position and the
// loop would not end; the callers' patterns hold at least "://" or "@".
void replaceAll(std::string& value, const std::string& from, const std::string& to) {
  for (std::size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
}

}  // namespace

// Splits by hand into two pieces and leaves the second whole, so surplus parts fail as a number:
// "1000:50:7" gives "1000" and "50:7", and parseId stops at the colon. "1000::50" gives 1000 and
// 50, because the colons before the second piece are skipped together.
runtime::ProcessUser parseContainerUser(const std::string& text) {
  // The first non-empty piece, then everything after the colon that ends it.
  const std::size_t firstStart = text.find_first_not_of(':');
  if (firstStart == std::string::npos) throw ContainerError::invalidUserFormat(text);
  const std::size_t firstEnd = text.find(':', firstStart);
  const std::string first = text.substr(firstStart, firstEnd - firstStart);
  std::string second;
  if (firstEnd != std::string::npos) {
    const std::size_t secondStart = text.find_first_not_of(':', firstEnd);
    if (secondStart != std::string::npos) second = text.substr(secondStart);
  }
  const std::optional<std::uint32_t> uid = parseId(first);
  // An absent GID takes the UID's result, so a bad UID leaves both empty and the check below
  // throws once for either.
  const std::optional<std::uint32_t> gid = second.empty() ? uid : parseId(second);
  if (!uid || !gid) throw ContainerError::invalidUserFormat(text);
  return runtime::ProcessUser{.uid = *uid, .gid = *gid};
}

std::string substituteContainerAddresses(std::string value, const std::vector<ContainerConfig>& containers,
                                         const std::string& instanceId,
                                         const std::map<std::string, std::string>& addresses) {
  for (const ContainerConfig& container : containers) {
    const auto address = addresses.find(instanceId + "-" + container.name);
    if (address == addresses.end()) continue;
    const std::string& name = container.name;
    const std::string& ip = address->second;
    replaceAll(value, "://" + name + ":", "://" + ip + ":");
    replaceAll(value, "://" + name + "/", "://" + ip + "/");
    replaceAll(value, "@" + name + ":", "@" + ip + ":");
    replaceAll(value, "@" + name + "/", "@" + ip + "/");
    if (value == name) value = ip;
  }
  return value;
}

// Throws when the start-up has been cancelled or one of its containers has ended; otherwise
// returns quietly, also when no ends are recorded for the instance. Either can happen while a
// coroutine is suspended, so callers repeat it after long waits. The error names the container
// that ended, which need not be the one being started.
void ContainerService::checkStartupGoesOn(const std::string& instanceId) const {
  if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");
  if (const auto ends = startupEnds_.find(instanceId); ends != startupEnds_.end()) {
    if (const std::optional<StartupEnds::Ended> ended = ends->second->first()) {
      throw ContainerError::startFailed(ended->name, describeContainerEnd(ended->name, ended->end));
    }
  }
}

// Chooses the error to report for a failed start-up. The given failure is kept when the start was
// cancelled, when no container ended, or when it already is a startFailed about the ended
// container. Otherwise the end takes its place: if "db" ended during a pull for "web", the result
// names "db" and not the broken pull.
std::exception_ptr ContainerService::startupFailure(const std::string& instanceId, std::exception_ptr failure) const {
  // A stop or removal that ended the start tells its own.
  if (startupCancelled(instanceId)) return failure;
  const auto ends = startupEnds_.find(instanceId);
  if (ends == startupEnds_.end()) return failure;
  const std::optional<StartupEnds::Ended> ended = ends->second->first();
  if (!ended) return failure;
  // What the end broke off (a wait, a pull) fails with a text of its own.
  try {
    // An exception_ptr can only be inspected by throwing it. The empty catch-all lets other
    // exception types fall through to the replacement below.
    std::rethrow_exception(failure);
  } catch (const ContainerError& error) {
    if (error.kind() == ContainerError::Kind::startFailed && error.subject() == ended->name) return failure;
  } catch (...) {
  }
  return std::make_exception_ptr(
      ContainerError::startFailed(ended->name, describeContainerEnd(ended->name, ended->end)));
}

// Changes one container's state on a fresh copy of the stored instance, so updates made while the
// caller was suspended are kept. An instance no longer known is passed over without an error, as
// the announcement has nothing left to describe.
asio::awaitable<void> ContainerService::announceContainerState(std::string instanceId, std::string name,
                                                               ContainerState state, std::string eventType,
                                                               std::string message) {
  const auto known = instances.find(instanceId);
  if (known == instances.end()) co_return;
  AppInstance updated = known->second;
  updated.containerStates[name] = state;
  co_await updateInstanceStateBody(std::move(instanceId), std::move(updated), std::move(eventType),
                                   std::move(message));
}

// Returns once each dependency that could be checked has passed, and throws at the first that has
// not. It needs the handles and environments of the containers started so far, plus their
// addresses from containerIPs.
asio::awaitable<void> ContainerService::awaitDependencies(
    const ContainerConfig& config, const std::string& instanceId, const LoadedTemplate& loadedTemplate,
    const std::map<std::string, std::shared_ptr<runtime::ContainerHandle>>& startedContainers,
    const std::map<std::string, std::map<std::string, std::string>>& startedEnvironments) {
  logger.info("Container " + config.name + " waiting for dependencies: " + joined(config.dependsOn, ", "));
  co_await announceContainerState(instanceId, config.name, ContainerState::waiting, "container_waiting",
                                  config.name + " waiting for dependencies");
  // One after another: each dependency's start period counts from its own
  // wait.
  for (const std::string& dependency : config.dependsOn) {
    checkStartupGoesOn(instanceId);
    const auto dependencyConfig =
        std::find_if(loadedTemplate.containers.begin(), loadedTemplate.containers.end(),
                     [&](const ContainerConfig& c) { return c.name == dependency; });
    const auto handle = startedContainers.find(dependency);
    const auto address = containerIPs.find(instanceId + "-" + dependency);
    // Without its configuration, handle or address a dependency cannot be checked. It is logged
    // and passed over, so it does not hold up this container's start.
    if (dependencyConfig == loadedTemplate.containers.end() || handle == startedContainers.end() ||
        address == containerIPs.end()) {
      logger.error("Dependency " + dependency + " not found or not started, skipping health check");
      continue;
    }
    logger.info("Waiting for dependency " + dependency + " to become healthy...");
    const auto environment = startedEnvironments.find(dependency);
    const ContainerHealthCheckContext context(
        address->second, handle->second,
        environment == startedEnvironments.end() ? std::map<std::string, std::string>{} : environment->second,
        callsOnThreadsOfTheirOwn());
    HealthCheckTarget target{dependency, dependencyConfig->healthChecks, dependencyConfig->exposedPorts};
    const ContinuousClock::duration budget = healthCheckBudget(*dependencyConfig);
    const ContinuousClock::time_point waitStarted = ContinuousClock::now();
    // A stop of the start ends the wait at once, not at the budget.
    auto checks = healthCheckRunner.runChecks(std::move(target), context, budget, waitStarted);
    const std::vector<HealthCheckResult> results =
        co_await awaitUntilStopped(std::move(checks), startupStop(instanceId));
    // Comes before the results are read, so a start that was cancelled or lost a container during
    // the wait fails for that reason and not as an unhealthy dependency.
    checkStartupGoesOn(instanceId);
    // all_of is true for an empty list, so a dependency whose run returns no results counts as
    // healthy.
    if (!std::all_of(results.begin(), results.end(), [](const HealthCheckResult& r) { return r.passed; })) {
      logger.error("Dependency " + dependency + " did not become healthy");
      throw ContainerError::dependencyNotHealthy(dependency);
    }
    logger.info("Dependency " + dependency + " is healthy");
  }
}

// Works in an order where later steps rely on earlier ones: dependencies first, as their addresses
// go into the environment, then log, resources, variables, user and image, and the boot last. A
// malformed user therefore fails before any image is pulled. The parameters are taken by value so
// that they live in the coroutine's frame across its suspensions.
asio::awaitable<ContainerService::StartedContainer> ContainerService::startContainer(
    ContainerConfig config, std::string instanceId, LoadedTemplate loadedTemplate,
    std::map<std::string, std::string> portVariables,
    std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers,
    std::map<std::string, std::map<std::string, std::string>> startedEnvironments) {
  const std::string name = config.name;
  checkStartupGoesOn(instanceId);
  if (!config.dependsOn.empty()) {
    co_await awaitDependencies(config, instanceId, loadedTemplate, startedContainers, startedEnvironments);
  }

  // Looked up only after the dependency wait, during which the instance may have been removed. The
  // copy stays valid across the awaits below, which an iterator into the map might not.
  const auto known = instances.find(instanceId);
  if (known == instances.end()) throw ContainerError::instanceNotFound(instanceId);
  const AppInstance instance = known->second;
  logger.info("Starting container: " + name + " (image: " + config.image + ":" + config.tag + ")");
  {
    // A second copy carries the new state, so `instance`, handed to the boot later, keeps the
    // values read above.
    AppInstance starting = instance;
    starting.containerStates[name] = ContainerState::starting;
    co_await updateInstanceStateBody(instanceId, std::move(starting), "container_starting", "Starting " + name);
  }

  // Every start begins with an empty log. The log of the boot before grows
  // no more: its followers end (its output may still be draining into it).
  auto openLog = [cache = folders.cache, instanceId, name] {
    return std::make_shared<ContainerLog>(cache, instanceId, name);
  };
  const std::shared_ptr<ContainerLog> log = co_await runBlocking(std::move(openLog));
  co_await log->clear();
  std::shared_ptr<ContainerLog> replaced;
  if (const auto logs = containerLogs.find(instanceId); logs != containerLogs.end()) {
    // The new log takes its place before the old one is ended, so a lookup during that wait finds
    // the new one. On a first start operator[] creates an empty pointer, and there is nothing to
    // end.
    replaced = std::exchange(logs->second[name], log);
  }
  if (replaced) co_await replaced->end();
  logger.debug("Created ContainerLog for " + name);
  // The boot hands the writer the main process's standard output and
  // standard error: the log ends once both have ended.
  const auto logWriter = std::make_shared<LogWriter>(log, 2);
  const std::string containerId = instanceId + "-" + name;

  // Falls back to 2 CPUs and 512 MB, each replaced separately by the container's own limit if set.
  // Memory has one more source, the instance's compose: with 1024 in the configuration and 2048
  // resolved there, the container gets 2048.
  double cpus = 2.0;
  if (config.resources && config.resources->cpuCores) cpus = *config.resources->cpuCores;
  std::int64_t memoryMB = 512;
  if (config.resources && config.resources->memoryMB) memoryMB = *config.resources->memoryMB;
  std::optional<MergedCompose> compose;
  if (const auto found = instanceComposes.find(instanceId); found != instanceComposes.end()) compose = found->second;
  if (compose) {
    const std::vector<ResolvedResourceLimits> resources = InstanceConfiguration::resolveResources(*compose);
    const auto mine = std::find_if(resources.begin(), resources.end(),
                                   [&](const ResolvedResourceLimits& r) { return r.containerName == name; });
    if (mine != resources.end()) memoryMB = mine->memoryMB;
  }
  logger.debug("Creating container " + containerId + " with " + std::to_string(cpus) + " CPUs, " +
               std::to_string(memoryMB) + "MB RAM");

  // Port variables win over the instance's values, which win over the
  // built-in ones.
  std::map<std::string, std::string> variables = portVariables;
  // try_emplace leaves an existing key alone, so the order of these loops is the precedence: a key
  // set to 8080 by the port variables stays 8080 when the instance's values say 80.
  if (compose) {
    for (auto& [key, value] : compose->resolvedVariableValues()) variables.try_emplace(key, std::move(value));
  }
  for (auto& [key, value] : builtInVariables()) variables.try_emplace(key, std::move(value));

  std::map<std::string, std::string> environment;
  for (const auto& [key, value] : config.environmentVariables) environment[key] = substituteVariables(value, variables);
  std::optional<runtime::ProcessUser> user;
  // Variables are filled in before parsing, so the configured user may itself be a variable as
  // long as the result is numeric.
  if (config.user) user = parseContainerUser(substituteVariables(*config.user, variables));
  if (compose) {
    const std::vector<OverrideEnvVar> overrides = InstanceConfiguration::overrideEnvironmentEntries(*compose);
    for (const OverrideEnvVar& entry : overrides) {
      if (entry.serviceName != name) continue;
      // Override values are the user's own text, used as it stands.
      environment[entry.name] = entry.value;
      logger.info("Applied user env override: " + entry.name);
    }
  }
  // Runs after the overrides, once `environment` holds its final keys. Addresses come from
  // containerIPs as it stands now, so a sibling that has none yet keeps its name in the value.
  if (!config.dependsOn.empty()) {
    for (auto& [key, value] : environment) {
      value = substituteContainerAddresses(value, loadedTemplate.containers, instanceId, containerIPs);
    }
    for (const auto& [key, value] : config.environmentVariables) {
      const auto final = environment.find(key);
      // Values may carry generated secrets: only the key is logged.
      if (final != environment.end() && final->second != value) logger.info("Substituted " + key);
    }
  }

  const std::string reference = config.imageReference();
  const std::shared_ptr<runtime::ImageStore> store = imageStore;
  asio::thread_pool& runtimePool = *dependencies_.runtimePool;
  // Holds its own copies of the store pointer and the reference, so it can run on the pool's
  // threads and be used again after a pull.
  const auto lookUp = [store, reference] { return store->get(reference); };
  std::optional<runtime::ImageRecord> image;
  try {
    image = co_await runBlocking(runtimePool, lookUp);
  } catch (const runtime::RuntimeError& error) {
    // Only a missing image leads to a pull; any other store error ends the start.
    if (error.code() != runtime::RuntimeErrorCode::notFound) throw;
  }
  if (!image) {
    // A start ended during the lookup pulls nothing: only a start still
    // going on has a stop for its pulls.
    checkStartupGoesOn(instanceId);
    logger.info("Image not in local cache, pulling: " + reference);
    co_await announceContainerState(instanceId, name, ContainerState::pulling, "container_pulling",
                                    "Pulling " + reference);
    ImagePullContext pullContext{.imageStore = store,
                                 .runtimePool = runtimePool,
                                 .snapshotStore = snapshotStore.get(),
                                 .logger = logger,
                                 .stop = startupStop(instanceId)};
    co_await mirn::pullImage(reference, std::move(pullContext));
    checkStartupGoesOn(instanceId);
    // Not guarded like the first lookup: an image still not found after the pull throws here, so
    // `image` holds a value when it is dereferenced for the boot.
    image = co_await runBlocking(runtimePool, lookUp);
    co_await announceContainerState(instanceId, name, ContainerState::starting, "container_starting",
                                    "Starting " + name);
  }

  ContainerBootParams params{.containerConfig = config,
                             .instanceId = instanceId,
                             .loadedTemplate = loadedTemplate,
                             .containerId = containerId,
                             .instance = instance,
                             .image = *image,
                             .envVars = environment,
                             .containerUser = user,
                             .logWriter = logWriter};
  // Puts the limits worked out above into the boot's copy of the configuration, so the boot sees
  // the final numbers instead of the configured ones, which may be absent.
  params.containerConfig.resources = ResourceLimits{cpus, memoryMB};
  std::shared_ptr<runtime::ContainerHandle> handle = co_await bootContainer(std::move(params));
  // The container runs: a cancellation now must not lose its handle, which
  // the caller stops when the start-up fails.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await announceContainerState(instanceId, name, ContainerState::running, "container_running",
                                  name + " is running");
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  logger.info("Container started successfully: " + name);
  co_return StartedContainer{name, std::move(handle), std::move(environment)};
}

}  // namespace mirn
