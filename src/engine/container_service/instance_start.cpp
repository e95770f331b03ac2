// An instance's start: its template, the container manager, its containers
// level by level of their dependencies (the containers of one level side by
// side), its port forwarders and its web address. Overlapping starts of one
// instance share one start, and a start that finds the instance running
// boots nothing. A start takes its turn among the instance's
// installs, stops and removals (an install's own start runs in the install's
// turn); a stop, removal or the shutdown ends it through `startingInstances`
// (or, while it waits for its turn, through `startsInProgress`) and then
// waits for its end.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/child_task_group.h"
#include "engine/container_service/container_end.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/shared_outcome.h"
#include "engine/container_service/strand_calls.h"
#include "logic/text_join.h"
#include "models/container_error.h"
#include "models/url_text.h"
#include "platform/exception_text.h"
#include "platform/worker_pool.h"

namespace mirn {
namespace {

std::optional<std::string> acceptedUrl(const std::string& text) {
  if (!isAcceptableUrlText(text)) return std::nullopt;
  return text;
}

std::string conflictList(const std::vector<PortConflict>& conflicts) {
  std::vector<std::string> texts;
  for (const PortConflict& conflict : conflicts) {
    texts.push_back("port " + std::to_string(conflict.hostPort) + " (" + conflict.containerName + ")");
  }
  return joined(texts, ", ");
}

}  // namespace

// What one level of a start brought up, and how it ended.
struct ContainerService::LevelOutcome {
  // In the order the containers came up.
  std::vector<StartedContainer> started;
  std::exception_ptr failure;
};

asio::awaitable<AppInstance> ContainerService::startInstance(std::string instanceId) {
  auto body = startInstanceBody(std::move(instanceId), true);
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<AppInstance> ContainerService::startInstanceWithoutErrorState(std::string instanceId) {
  auto body = startInstanceBody(std::move(instanceId), false);
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<AppInstance> ContainerService::startInstanceBody(std::string instanceId, bool showsFailure,
                                                                 bool turnHeld) {
  logger.info("Starting instance: " + instanceId);
  if (shuttingDown_) throw ContainerError::startFailed(instanceId, kShuttingDown);
  // An instance being removed never starts again.
  if (!mayStart(instanceId)) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  // The install's own start runs in the install's turn and is joined by
  // nobody: a client's start during the install waits for its turn and
  // then finds the instance as the install left it.
  if (turnHeld) co_return co_await runStartup(std::move(instanceId), nullptr, showsFailure, true);
  if (const auto inFlight = startsInProgress.find(instanceId); inFlight != startsInProgress.end()) {
    const std::shared_ptr<SharedOutcome<AppInstance>> outcome = inFlight->second.outcome;
    co_return co_await outcome->join();
  }
  const auto outcome = std::make_shared<SharedOutcome<AppInstance>>();
  startsInProgress.insert_or_assign(instanceId, StartInProgress{outcome, nullptr});
  std::optional<AppInstance> started;
  std::exception_ptr failure;
  try {
    started = co_await runStartup(instanceId, outcome, showsFailure, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto entry = startsInProgress.find(instanceId);
      entry != startsInProgress.end() && entry->second.outcome == outcome) {
    startsInProgress.erase(entry);
  }
  if (failure) {
    outcome->fail(failure);
    std::rethrow_exception(failure);
  }
  outcome->succeed(*started);
  co_return std::move(*started);
}

asio::awaitable<AppInstance> ContainerService::runStartup(std::string instanceId,
                                                          std::shared_ptr<SharedOutcome<AppInstance>> outcome,
                                                          bool showsFailure, bool turnHeld) {
  std::optional<KeyedTurnQueues::Turn> turn;
  if (!turnHeld) {
    // The wait for the turn runs as a task of its own, so that a stop or
    // removal ends it through `turnWait` (the turn queue then forgets it, or
    // passes on a turn handed to it) and not only once the turn comes.
    const auto turnWait = std::make_shared<asio::cancellation_signal>();
    startsInProgress.at(instanceId).turnWait = turnWait;
    auto takeTurn = [](ContainerService& self,
                       std::string id) -> asio::awaitable<std::optional<KeyedTurnQueues::Turn>> {
      co_return co_await self.lifecycleTurns_.take(std::move(id));
    };
    auto waiting = takeTurn(*this, instanceId);
    std::exception_ptr left;
    try {
      std::optional<KeyedTurnQueues::Turn> taken = co_await asio::co_spawn(
          strand_, std::move(waiting), asio::bind_cancellation_slot(turnWait->slot(), asio::use_awaitable));
      turn.emplace(std::move(*taken));
    } catch (...) {
      left = std::current_exception();
    }
    // A stop or removal that came while this start waited for its turn has
    // ended it already.
    const auto current = startsInProgress.find(instanceId);
    if (current == startsInProgress.end() || current->second.outcome != outcome) {
      throw ContainerError::startFailed(instanceId, "Startup was cancelled");
    }
    current->second.turnWait.reset();
    if (left) std::rethrow_exception(left);
  }
  if (shuttingDown_) throw ContainerError::startFailed(instanceId, kShuttingDown);
  if (!mayStart(instanceId)) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  // An instance that an earlier start (an install's, or one this start
  // waited behind) left running is not booted again: its containers keep
  // running, its log and forwarders stay, and it is returned as it stands.
  // One whose containers ended, some or all, is started afresh.
  if (const AppInstance& stored = instances.at(instanceId); stored.state == InstanceState::running &&
                                                            runningContainers.contains(instanceId) &&
                                                            !stored.hasEndedContainer()) {
    logger.info("Instance already running: " + instanceId);
    co_return stored;
  }
  const std::string templateId = instances.at(instanceId).templateId;

  // From here on a stop or removal ends the start at its next check, and so
  // does the end of a container it booted.
  const std::stop_source startStop;
  startingInstances.insert_or_assign(instanceId, startStop);
  const auto ends = std::make_shared<StartupEnds>(startStop);
  startupEnds_.insert_or_assign(instanceId, ends);
  // Every end of the start: later ends are the app's own.
  const auto forgetEnds = [this, &instanceId, &ends] {
    ends->close();
    if (const auto entry = startupEnds_.find(instanceId); entry != startupEnds_.end() && entry->second == ends) {
      startupEnds_.erase(entry);
    }
  };
  AppInstance instance;
  // A start that got no further than its template shows no failure.
  bool shown = false;
  std::exception_ptr failure;
  try {
    const std::optional<LoadedTemplate> loaded = co_await readTemplate(templateId);
    checkStartupGoesOn(instanceId);
    if (!loaded) {
      logger.error("Template " + templateId + " not found in catalog");
      throw ContainerError::templateNotFound(templateId);
    }
    shown = true;
    // The instance as it is after the catalog read.
    const auto stored = instances.find(instanceId);
    if (stored == instances.end()) throw ContainerError::instanceNotFound(instanceId);
    instance = stored->second;
    instance.state = InstanceState::starting;
    co_await updateInstanceStateBody(instanceId, instance, "instance_starting", "Starting instance");
    co_await clearEndedRun(instanceId);
    checkStartupGoesOn(instanceId);
    co_await ensureContainerManager();
    instance = co_await bringUpContainers(instanceId, *loaded);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Whatever cancelled the start, its end is recorded and announced.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A stop or removal that ended the start has taken the id out and shows
    // its own state.
    if (shown && showsFailure && startingInstances.contains(instanceId)) co_await showStartFailure(instanceId, failure);
    startingInstances.erase(instanceId);
    forgetEnds();
    std::rethrow_exception(failure);
  }
  startingInstances.erase(instanceId);
  forgetEnds();
  co_return instance;
}

asio::awaitable<AppInstance> ContainerService::bringUpContainers(std::string instanceId,
                                                                 LoadedTemplate loadedTemplate) {
  const std::vector<std::vector<ContainerConfig>> levels = groupedByDependencyLevel(loadedTemplate.containers);
  logger.debug("Starting " + std::to_string(loadedTemplate.containers.size()) + " container(s) in " +
               std::to_string(levels.size()) + " dependency level(s)");
  containerLogs.try_emplace(instanceId);
  std::map<std::string, std::string> portVariables;
  if (const auto compose = instanceComposes.find(instanceId); compose != instanceComposes.end()) {
    for (const ResolvedPort& port : InstanceConfiguration::resolvePorts(compose->second)) {
      if (port.hostPort) portVariables["HOST_PORT_" + std::to_string(port.containerPort)] = std::to_string(*port.hostPort);
    }
  }

  std::vector<std::shared_ptr<runtime::ContainerHandle>> startedHandles;
  std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers;
  std::map<std::string, std::map<std::string, std::string>> startedEnvironments;
  for (std::size_t number = 0; number < levels.size(); ++number) {
    const std::vector<ContainerConfig>& level = levels[number];
    std::vector<std::string> names;
    for (const ContainerConfig& config : level) names.push_back(config.name);
    logger.debug("Starting dependency level " + std::to_string(number) + ": [" + joined(names, ", ") + "]");
    LevelOutcome outcome;
    try {
      outcome = co_await startLevel(level, instanceId, loadedTemplate, portVariables, startedContainers,
                                    startedEnvironments);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    for (StartedContainer& started : outcome.started) {
      startedHandles.push_back(started.handle);
      startedContainers.insert_or_assign(started.name, started.handle);
      startedEnvironments.insert_or_assign(started.name, std::move(started.environment));
    }
    if (outcome.failure) {
      // Read before the teardown: the end of a container of an earlier level
      // is what broke the level off.
      const std::exception_ptr failure = startupFailure(instanceId, outcome.failure);
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await tearDownContainers(std::move(startedHandles), instanceId, loadedTemplate);
      std::rethrow_exception(failure);
    }
  }

  // Every container is up: from here the start runs to its end, so what it
  // started is recorded for the stop that may be waiting.
  co_await asio::this_coro::throw_if_cancelled(false);
  runningContainers.insert_or_assign(instanceId, startedHandles);
  std::vector<ResolvedPort> resolvedPorts;
  if (const auto compose = instanceComposes.find(instanceId); compose != instanceComposes.end()) {
    resolvedPorts = InstanceConfiguration::resolvePorts(compose->second);
  }

  std::vector<PortConflict> conflicts;
  try {
    ForwardedPorts forwarded = co_await startPortForwarders(instanceId);
    if (!forwarded.forwarders.empty()) portForwarders.insert_or_assign(instanceId, std::move(forwarded.forwarders));
    conflicts = std::move(forwarded.conflicts);
    if (!conflicts.empty()) {
      logger.error(std::to_string(conflicts.size()) + " port conflict(s) for instance " + instanceId + ": " +
                   conflictList(conflicts));
    }
  } catch (...) {
    const std::string text = exceptionText(std::current_exception());
    logger.error("Failed to start port forwarders: " + text);
    // Nothing was forwarded: every host port is shown as not forwarded.
    for (const ResolvedPort& port : resolvedPorts) {
      if (port.hostPort) conflicts.push_back({*port.hostPort, port.containerName, text, port.protocol_});
    }
  }
  // A stop that came while the forwarders started keeps its own state; it
  // stops what is recorded above.
  if (startupCancelled(instanceId)) throw ContainerError::startFailed(instanceId, "Startup was cancelled");
  // From here an end is the running app's own. A container that ended
  // before fails the start, which stops what it started.
  std::optional<StartupEnds::Ended> ended;
  if (const auto ends = startupEnds_.find(instanceId); ends != startupEnds_.end()) ended = ends->second->close();
  if (ended) {
    runningContainers.erase(instanceId);
    co_await stopPortForwarders(instanceId);
    co_await tearDownContainers(std::move(startedHandles), instanceId, loadedTemplate);
    throw ContainerError::startFailed(ended->name, describeContainerEnd(ended->name, ended->end));
  }

  // The instance as it stands now: edits made while the forwarders started
  // stay; the start sets only what it owns.
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) throw ContainerError::instanceNotFound(instanceId);
  AppInstance instance = stored->second;
  instance.portConflicts = std::move(conflicts);
  instance.state = InstanceState::running;
  instance.webURL = webURLFor(instanceId, loadedTemplate, resolvedPorts, instance.webURL);
  co_await updateInstanceStateBody(instanceId, instance, "instance_running", "Instance is running");
  logger.info("Instance started successfully: " + instance.name);
  co_return instance;
}

asio::awaitable<ContainerService::LevelOutcome> ContainerService::startLevel(
    std::vector<ContainerConfig> level, std::string instanceId, LoadedTemplate loadedTemplate,
    std::map<std::string, std::string> portVariables,
    std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers,
    std::map<std::string, std::map<std::string, std::string>> startedEnvironments) {
  LevelOutcome outcome;
  if (level.size() == 1) {
    try {
      StartedContainer started = co_await startContainer(level.front(), instanceId, loadedTemplate, portVariables,
                                                         startedContainers, startedEnvironments);
      outcome.started.push_back(std::move(started));
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    co_return outcome;
  }
  // Each child gets the maps as they stand now.
  std::vector<asio::awaitable<StartedContainer>> children;
  for (const ContainerConfig& config : level) {
    children.push_back(
        startContainer(config, instanceId, loadedTemplate, portVariables, startedContainers, startedEnvironments));
  }
  ChildTasksOutcome<StartedContainer> ended = co_await runChildTasks(std::move(children));
  outcome.started = std::move(ended.finished);
  outcome.failure = ended.failure;
  co_return outcome;
}

std::optional<std::string> ContainerService::webURLFor(const std::string& instanceId,
                                                       const LoadedTemplate& loadedTemplate,
                                                       const std::vector<ResolvedPort>& resolvedPorts,
                                                       std::optional<std::string> current) const {
  if (!loadedTemplate.webPort) return current;
  const std::int64_t webPort = *loadedTemplate.webPort;
  const std::string scheme = loadedTemplate.webScheme.value_or("http");
  const std::string path = loadedTemplate.webPath.value_or("");

  const auto forwarded = std::find_if(resolvedPorts.begin(), resolvedPorts.end(),
                                      [webPort](const ResolvedPort& port) { return port.containerPort == webPort; });
  if (forwarded != resolvedPorts.end() && forwarded->hostPort) {
    const std::string text = scheme + "://localhost:" + std::to_string(*forwarded->hostPort) + path;
    logger.info("Instance web URL: " + text);
    return acceptedUrl(text);
  }

  const std::vector<ContainerConfig>& containers = loadedTemplate.containers;
  if (containers.empty()) return current;
  auto exposesWebPort = [webPort](const ContainerConfig& config) {
    return std::any_of(config.exposedPorts.begin(), config.exposedPorts.end(),
                       [webPort](const ExposedPort& port) { return port.containerPort == webPort; });
  };
  const auto exposing = std::find_if(containers.begin(), containers.end(), exposesWebPort);
  const ContainerConfig& main = exposing != containers.end() ? *exposing : containers.back();
  const auto address = containerIPs.find(instanceId + "-" + main.name);
  if (address == containerIPs.end()) {
    logger.error("No IP address found for main container " + main.name);
    return current;
  }
  const std::string text = scheme + "://" + address->second + ":" + std::to_string(webPort) + path;
  logger.info("Instance web URL: " + text);
  return acceptedUrl(text);
}

asio::awaitable<void> ContainerService::showStartFailure(std::string instanceId, std::exception_ptr failure) {
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  AppInstance failed = stored->second;
  failed.state = InstanceState::error;
  for (auto& [name, state] : failed.containerStates) {
    if (state != ContainerState::error) state = ContainerState::stopped;
  }
  failed.webURL.reset();
  co_await updateInstanceStateBody(std::move(instanceId), std::move(failed), "start_failed", exceptionText(failure));
}

bool ContainerService::cancelStartup(const std::string& instanceId) {
  bool cancelled = false;
  if (const auto starting = startingInstances.find(instanceId); starting != startingInstances.end()) {
    starting->second.request_stop();
    startingInstances.erase(starting);
    cancelled = true;
  }
  // A client's start that waits for its turn, perhaps behind the start
  // above when that one is an install's: its wait ends now.
  if (const auto waiting = startsInProgress.find(instanceId); waiting != startsInProgress.end()) {
    const std::shared_ptr<asio::cancellation_signal> turnWait = waiting->second.turnWait;
    startsInProgress.erase(waiting);
    if (turnWait) turnWait->emit(asio::cancellation_type::terminal);
    cancelled = true;
  }
  if (cancelled) logger.info("Cancelling startup for instance: " + instanceId);
  return cancelled;
}

}  // namespace mirn
