// The install of a catalog template as a new instance, reported on a progress
// stream: register the instance, pull every image, create the instance, apply
// the environment values given, start it when asked, and end with one final
// update. The install holds the instance's lifecycle turn throughout: a
// removal cancels it at its next check and then removes what it made, a stop
// lets its pulls and creation finish without waiting for them but ends its
// start, and a client's start waits for its end.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>

#include "engine/container_service/container_service.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service/instance_input_error.h"
#include "models/container_error.h"
#include "platform/bounded_text.h"
#include "platform/exception_text.h"
#include "platform/operation_aborted.h"
#include "platform/worker_pool.h"
#include "wire/port_overrides.h"

namespace mirn {
namespace {

bool isCancelledStartup(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ContainerError& failure) {
    return failure.kind() == ContainerError::Kind::startFailed && failure.underlying() == "Startup was cancelled";
  } catch (...) {
    return false;
  }
}

bool isInstallCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ContainerError& failure) {
    return failure.kind() == ContainerError::Kind::installCancelled;
  } catch (...) {
    return false;
  }
}

// Sets the given values on the first entry of the same container and name;
// values that match no entry are skipped.
void applyEnvironmentOverrides(std::vector<ResolvedEnvironmentVariable>& variables,
                               const std::vector<InstallEnvironmentOverride>& overrides) {
  for (const InstallEnvironmentOverride& override : overrides) {
    const auto entry = std::find_if(variables.begin(), variables.end(), [&override](const auto& variable) {
      return variable.containerName == override.containerName && variable.name == override.key;
    });
    if (entry == variables.end()) continue;
    *entry = ResolvedEnvironmentVariable{.containerName = entry->containerName,
                                         .name = entry->name,
                                         .value = override.value,
                                         .templateDefault = entry->templateDefault,
                                         .description = entry->description,
                                         .category = std::nullopt,
                                         .format = std::nullopt,
                                         .group = std::nullopt,
                                         .isOverridden = true,
                                         .isCustom = entry->isCustom,
                                         .isRemoved = false};
  }
}

InstallProgressUpdate finalUpdate(const std::string& instanceId, InstallPhase phase, std::string message) {
  return InstallProgressUpdate{instanceId, phase, 0.0, std::move(message), std::nullopt};
}

}  // namespace

AsyncStream<InstallProgressUpdate> ContainerService::installInstance(
    std::string templateId, std::string templateVersion, std::string name, Uuid instanceId,
    ContainerServiceProtocol::PortOverrides portOverrides, std::vector<InstallEnvironmentOverride> environmentOverrides,
    ContainerServiceProtocol::VariableValues variableValues, bool startImmediately) {
  // The catalog's current version is always the one installed.
  static_cast<void>(templateVersion);
  auto [stream, producer] = makeAsyncStream<InstallProgressUpdate>();
  InstallRequest request{.instanceId = instanceId.text(),
                         .templateId = std::move(templateId),
                         .name = std::move(name),
                         .portOverrides = std::move(portOverrides),
                         .environmentOverrides = std::move(environmentOverrides),
                         .variableValues = std::move(variableValues),
                         .startImmediately = startImmediately};
  // The task holds the service until the install has ended.
  auto task = [](std::shared_ptr<ContainerService> self, InstallRequest request,
                 AsyncStreamContinuation<InstallProgressUpdate> out) -> asio::awaitable<void> {
    co_await self->performInstall(std::move(request), out);
    out.finish();
  };
  asio::co_spawn(strand_, task(shared_from_this(), std::move(request), producer), asio::detached);
  return std::move(stream);
}

asio::awaitable<void> ContainerService::performInstall(InstallRequest request,
                                                       AsyncStreamContinuation<InstallProgressUpdate> out) {
  const std::string& instanceId = request.instanceId;
  const std::string dataPath = (instanceStore->appsDirectory() / (request.templateId + "-" + instanceId)).string();
  logger.info("Installing instance '" + request.name + "' (id: " + instanceId + ") from template: " +
              request.templateId);
  // Refused before anything changes: nothing of an instance that has the id
  // is touched.
  std::optional<std::string> refusal;
  if (shuttingDown_) {
    refusal = kShuttingDown;
  } else if (idInUse(instanceId)) {
    refusal = InstanceInputError::instanceExists(instanceId).what();
  }
  if (refusal) {
    logger.error("Install failed for '" + request.name + "': " + *refusal);
    out.yield(finalUpdate(instanceId, InstallPhase::failed, *refusal));
    co_return;
  }
  installingInstances.insert(instanceId);
  installPullStops_.insert_or_assign(instanceId, std::stop_source());

  std::optional<KeyedTurnQueues::Turn> turn;
  std::exception_ptr error;
  try {
    // Held to the final update: stops, removals and starts of the instance
    // wait for the install's end.
    turn.emplace(co_await lifecycleTurns_.take(instanceId));
    co_await runInstallSteps(request, dataPath, out);
  } catch (...) {
    error = std::current_exception();
  }
  // Whether a removal or the shutdown ended the pulls: a pull that failed
  // then failed for that.
  const auto pullStop = installPullStops_.find(instanceId);
  const bool pullsEnded = pullStop != installPullStops_.end() && pullStop->second.stop_requested();
  installPullStops_.erase(instanceId);
  if (!error) {
    stoppedInstalls.erase(instanceId);
    co_return;
  }
  // Whatever ended the install, its end is recorded.
  co_await asio::this_coro::throw_if_cancelled(false);

  // Kept in the instance's progress and listed with it: bounded, whatever
  // the failure quoted.
  const std::string description = boundedText(exceptionText(error));
  const std::string who = "'" + request.name + "' (" + instanceId + ")";
  if (isOperationAborted(error)) {
    logger.info("Install cancelled (task) for " + who);
  } else if (isInstallCancelled(error)) {
    logger.info("Install cancelled for " + who);
  } else if (isCancelledStartup(error) || removedInstances.contains(instanceId) || pullsEnded) {
    logger.info("Install cancelled for " + who + ": " + description);
  } else {
    // Also after a stop: a pull, unpack or creation that failed on its own
    // leaves the instance listed in error with the reason.
    logger.error("Install failed for '" + request.name + "': " + description);
    co_await failInstall(instanceId, description);
    out.yield(finalUpdate(instanceId, InstallPhase::failed, description));
    co_return;
  }
  // A stop that ended the install before its start has returned already:
  // the install announces the stopped instance itself. A stop that ended
  // its start waits for this turn and announces its own steps.
  const bool stoppedBeforeStart = isInstallCancelled(error) && stoppedInstalls.contains(instanceId);
  co_await endCancelledInstall(instanceId, stoppedBeforeStart);
  out.yield(finalUpdate(instanceId, InstallPhase::cancelling, "Installation cancelled"));
}

asio::awaitable<void> ContainerService::runInstallSteps(const InstallRequest& request, const std::string& dataPath,
                                                        const AsyncStreamContinuation<InstallProgressUpdate>& out) {
  const std::string& instanceId = request.instanceId;
  // Port values are checked before anything is registered, saved or
  // announced: a value outside 1-65535 ends the install here.
  wire::readPortOverrides(request.portOverrides);

  const std::optional<LoadedTemplate> loaded = co_await readTemplate(request.templateId);
  if (!loaded) throw ContainerError::templateNotFound(request.templateId);

  std::map<std::string, ContainerState> containerStates;
  for (const ContainerConfig& container : loaded->containers) containerStates.emplace(container.name, ContainerState::stopped);
  const AppInstance registered{.id = instanceId,
                               .templateId = loaded->id,
                               .templateVersion = loaded->version,
                               .name = request.name,
                               .createdAt = dependencies_.clocks->wallNow(),
                               .state = InstanceState::installing,
                               .dataPath = dataPath,
                               .containerStates = std::move(containerStates),
                               .webURL = std::nullopt,
                               .autoStart = false,
                               .portConflicts = {},
                               .dismissedNoticeIds = {},
                               .installProgress = InstallProgress{InstallPhase::pullingImage, 0.0, "Preparing..."},
                               .resourceMetrics = std::nullopt};

  co_await appendToInstanceOrder(instanceId);
  co_await updateInstanceStateBody(instanceId, registered, "instance_installing", "Installing", true);

  const std::map<std::string, std::string> variables =
      generateVariableValues(loaded->variables, request.variableValues);

  // A removal or the shutdown that stopped the pulls ends the install before
  // its creation, also when a pull ended just as the stop came.
  const auto checkPullsGoOn = [this, &instanceId] {
    checkInstallGoesOn(instanceId);
    if (installPullStops_.at(instanceId).stop_requested()) throw ContainerError::installCancelled(instanceId);
  };
  // Every container is pulled, also when several share an image.
  const std::size_t count = loaded->containers.size();
  for (std::size_t i = 0; i < count; ++i) {
    checkPullsGoOn();
    // Multiplied first, as the progress values are defined.
    const double progress = (static_cast<double>(i) * 0.6) / static_cast<double>(count) + 0.1;
    const std::string reference = loaded->containers[i].imageReference();
    InstallProgress pulling{InstallPhase::pullingImage, progress, reference};
    co_await reportInstallProgress(instanceId, std::move(pulling), out);
    ImagePullContext pullContext = imagePullContext();
    pullContext.stop = installPullStops_.at(instanceId).get_token();
    co_await mirn::pullImage(reference, std::move(pullContext));
  }

  checkPullsGoOn();
  // From here on the shutdown lets the creation finish.
  installPullStops_.erase(instanceId);
  InstallProgress creating{InstallPhase::creatingInstance, 0.75, "Creating instance..."};
  co_await reportInstallProgress(instanceId, std::move(creating), out);
  AppInstance result = co_await createInstanceBody(request.templateId, instanceId, request.name, dataPath, variables,
                                                   request.portOverrides);
  checkInstallGoesOn(instanceId);

  if (!request.environmentOverrides.empty()) {
    InstallProgress configuring{InstallPhase::configuring, 0.8, "Applying configuration..."};
    co_await reportInstallProgress(instanceId, std::move(configuring), out);
    std::vector<ResolvedEnvironmentVariable> list = co_await getEnvConfiguration(instanceId);
    applyEnvironmentOverrides(list, request.environmentOverrides);
    co_await setEnvConfiguration(instanceId, std::move(list));
  }
  checkInstallGoesOn(instanceId);
  // A stop during the install leaves the instance stopped.
  if (stoppedInstalls.contains(instanceId)) throw ContainerError::installCancelled(instanceId);

  if (request.startImmediately) {
    // Stored first, so the start's own `starting` state is let through.
    InstallProgress starting{InstallPhase::starting, 0.9, "Starting instance..."};
    co_await reportInstallProgress(instanceId, std::move(starting), out);
    checkInstallGoesOn(instanceId);
    if (stoppedInstalls.contains(instanceId)) throw ContainerError::installCancelled(instanceId);
    // Within this install's turn; a stop that comes meanwhile ends it.
    result = co_await startInstanceBody(instanceId, false, true);
  }

  installingInstances.erase(instanceId);
  if (const auto stored = instances.find(instanceId); stored != instances.end()) {
    AppInstance completed = stored->second;
    completed.state = result.state;
    completed.installProgress.reset();
    co_await updateInstanceStateBody(instanceId, std::move(completed), "install_completed", "Installation complete");
  }
  out.yield(InstallProgressUpdate{instanceId, InstallPhase::completed, 1.0, "Installation complete", std::move(result)});
}

asio::awaitable<void> ContainerService::reportInstallProgress(const std::string& instanceId, InstallProgress progress,
                                                              const AsyncStreamContinuation<InstallProgressUpdate>& out) {
  out.yield(InstallProgressUpdate{instanceId, progress.phase, progress.progress, progress.message, std::nullopt});
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  const std::string message = progress.message;
  stored->second.installProgress = std::move(progress);
  co_await broadcastStateUpdateBody(instanceId, "install_progress", message);
}

void ContainerService::cancelInstallPulls(const std::string& instanceId) {
  const auto stop = installPullStops_.find(instanceId);
  if (stop != installPullStops_.end()) stop->second.request_stop();
}

// Called only once the install has registered the instance: from then on,
// an instance that is no longer listed was removed.
void ContainerService::checkInstallGoesOn(const std::string& instanceId) const {
  if (removedInstances.contains(instanceId) || !instances.contains(instanceId)) {
    throw ContainerError::installCancelled(instanceId);
  }
}

asio::awaitable<void> ContainerService::endCancelledInstall(const std::string& instanceId, bool announceStopped) {
  installingInstances.erase(instanceId);
  stoppedInstalls.erase(instanceId);
  // A removal that waits for this turn removes what the creation made: the
  // removed mark is the removal's own and stays until the removal ends.
  if (removedInstances.contains(instanceId)) co_return;
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  if (!instanceComposes.contains(instanceId)) {
    // Registered, never created: nothing on disk names it but its order
    // entry.
    instances.erase(stored);
    globalStateStream->broadcast(GlobalStateUpdate{.instances = instancesByCreation(),
                                                   .eventType = "instance_removed",
                                                   .changedInstanceId = instanceId,
                                                   .instanceOrder = instanceOrder,
                                                   .orderVersion = orderVersion});
    try {
      co_await removeFromInstanceOrder(instanceId);
    } catch (...) {
      logger.error("Failed to save the order without cancelled install " + instanceId + ": " +
                   exceptionText(std::current_exception()));
    }
    co_return;
  }
  // Created: it stays, stopped.
  AppInstance ended = stored->second;
  if (ended.state == InstanceState::installing) ended.state = InstanceState::stopped;
  ended.installProgress.reset();
  if (announceStopped) {
    co_await updateInstanceStateBody(instanceId, std::move(ended), "instance_stopped", "Instance stopped");
    co_return;
  }
  // The stop that ended the install's start announces it.
  stored->second = std::move(ended);
}

asio::awaitable<void> ContainerService::failInstall(const std::string& instanceId, const std::string& description) {
  installingInstances.erase(instanceId);
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  AppInstance failed = stored->second;
  failed.state = InstanceState::error;
  failed.installProgress = InstallProgress{InstallPhase::failed, 0.0, description};
  co_await updateInstanceStateBody(instanceId, std::move(failed), "install_failed", description);
}

}  // namespace mirn
