// Engine start: every instance comes back from its file as stopped, merged
// with its template's current document; the order is fitted to them; then
// the auto-start instances start, each in a task of its own.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "platform/exception_text.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace {

using PersistedInstance = InstanceStore::PersistedInstance;

// The entry each instance is restored from, by id. Two folders may hold a
// file of one instance (a copy made by hand): the instance keeps the folder
// the engine names for it, `<template id>-<id>`, or else the first by name,
// never whichever the file system happens to list last.
std::map<std::string, const PersistedInstance*> entriesRestored(const std::vector<PersistedInstance>& entries) {
  const auto rank = [](const PersistedInstance& entry) {
    return std::pair(entry.folderName != entry.metadata.templateId + "-" + entry.metadata.id, entry.folderName);
  };
  std::map<std::string, const PersistedInstance*> chosen;
  for (const PersistedInstance& entry : entries) {
    const auto [found, first] = chosen.emplace(entry.metadata.id, &entry);
    if (!first && rank(entry) < rank(*found->second)) found->second = &entry;
  }
  return chosen;
}

}  // namespace

asio::awaitable<void> ContainerService::initialize() {
  auto body = initializeBody();
  co_await onStrand(std::move(body));
}

asio::awaitable<void> ContainerService::initializeBody() {
  if (isInitialized) {
    logger.debug("ContainerService already initialized");
    co_return;
  }
  co_await openSnapshotStore();
  co_await discardPartialDownloads();
  const RestoredInstances restored = co_await restoreInstances();
  const std::vector<InstanceMetadata>& autoStarts = restored.autoStarts;

  co_await restoreInstanceOrder(restored.complete);

  isInitialized = true;
  logger.info("ContainerService initialization complete");
  startStatisticsMonitor();

  if (autoStarts.empty()) co_return;
  logger.info("Auto-starting " + std::to_string(autoStarts.size()) + " instances...");
  // Each task holds the service. co_spawn would run it at once on this
  // strand; the post makes it wait until initialize() has returned.
  auto task = [](std::shared_ptr<ContainerService> self, std::string id, std::string name) -> asio::awaitable<void> {
    co_await asio::post(self->strand_, asio::use_awaitable);
    co_await self->autoStartInstance(std::move(id), std::move(name));
  };
  for (const InstanceMetadata& metadata : autoStarts) {
    asio::co_spawn(strand_, task(shared_from_this(), metadata.id, metadata.name), asio::detached);
  }
}

asio::awaitable<ContainerService::RestoredInstances> ContainerService::restoreInstances() {
  logger.info("Loading persisted instances...");
  const InstanceStore::LoadedInstances persisted = co_await instanceStore->loadAll();
  RestoredInstances restoredInstances{.autoStarts = {}, .complete = persisted.complete};
  std::vector<InstanceMetadata>& autoStarts = restoredInstances.autoStarts;
  std::size_t restored = 0;
  const std::map<std::string, const PersistedInstance*> chosen = entriesRestored(persisted.instances);
  for (const PersistedInstance& entry : persisted.instances) {
    const InstanceMetadata& metadata = entry.metadata;
    // The instance keeps the folder its file was found in, whatever name
    // its metadata would give it: its removal removes that folder.
    const std::string& folderName = entry.folderName;
    if (const PersistedInstance* kept = chosen.at(metadata.id); kept != &entry) {
      logger.error("Instance " + metadata.id + " is in " + kept->folderName + ": the copy of its file in " +
                   folderName + " is passed over and left as it is");
      continue;
    }
    // Why the template did not load, for the log: a start names it too.
    std::string failure;
    auto loadBase = [this, templateId = metadata.templateId, &failure]() -> std::optional<MirnCompose> {
      try {
        return dependencies_.catalog.loadAppData(templateId).compose;
      } catch (const std::exception& error) {
        failure = error.what();
        return std::nullopt;
      }
    };
    std::optional<MirnCompose> base = co_await runBlocking(std::move(loadBase));
    if (!base) {
      logger.error("Template " + metadata.templateId + " not found in catalog, using empty template: " + failure);
      base.emplace(std::map<std::string, ComposeService>{}, std::nullopt);
    }
    std::map<std::string, ContainerState> containerStates;
    for (const auto& [service, definition] : base->services()) containerStates.emplace(service, ContainerState::stopped);
    MergedCompose merged(std::move(*base), entry.override, entry.tags);
    AppInstance instance{.id = metadata.id,
                         .templateId = metadata.templateId,
                         .templateVersion = metadata.templateVersion,
                         .name = metadata.name,
                         .createdAt = metadata.createdAt,
                         .state = InstanceState::stopped,
                         .dataPath = (instanceStore->appsDirectory() / folderName).string(),
                         .containerStates = std::move(containerStates),
                         .webURL = std::nullopt,
                         .autoStart = metadata.autoStart,
                         .portConflicts = {},
                         .dismissedNoticeIds = metadata.dismissedNoticeIds,
                         .installProgress = std::nullopt,
                         .resourceMetrics = std::nullopt};
    instances.insert_or_assign(metadata.id, std::move(instance));
    instanceComposes.insert_or_assign(metadata.id, std::move(merged));
    logger.info("Restored instance: " + metadata.name + " (autoStart: " + (metadata.autoStart ? "true" : "false") +
                ")");
    ++restored;
    if (metadata.autoStart) autoStarts.push_back(metadata);
  }
  logger.info("Loaded " + std::to_string(restored) + " persisted instances");
  co_return restoredInstances;
}

asio::awaitable<void> ContainerService::autoStartInstance(std::string instanceId, std::string name) {
  std::exception_ptr error;
  try {
    co_await startInstanceWithoutErrorState(instanceId);
    logger.info("Auto-started instance: " + name);
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  co_await handleAutoStartFailure(std::move(instanceId), std::move(name), error);
}

asio::awaitable<void> ContainerService::handleAutoStartFailure(std::string instanceId, std::string name,
                                                               std::exception_ptr error) {
  const std::string description = exceptionText(error);
  logger.error("Failed to auto-start " + name + ": " + description);
  // Removed meanwhile: nothing to tell.
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) co_return;
  AppInstance stopped = stored->second;
  stopped.state = InstanceState::stopped;
  for (auto& [container, state] : stopped.containerStates) state = ContainerState::stopped;
  co_await updateInstanceStateBody(std::move(instanceId), std::move(stopped), "autostart_failed", description);
}

}  // namespace mirn
