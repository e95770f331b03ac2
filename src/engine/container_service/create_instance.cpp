#include <asio/this_coro.hpp>

#include <exception>
#include <optional>

#include "engine/container_service/container_folders.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/instance_folder.h"
#include "engine/container_service/instance_input_error.h"
#include "engine/container_service/shielded.h"
#include "engine/container_service/strand_calls.h"
#include "models/container_error.h"
#include "platform/exception_text.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"
#include "wire/port_overrides.h"

namespace mirn {
namespace {

// The instance's folder, its volume and seed folders and its init files, per
// container in template order. The first failure ends the work; what was
// made stays.
void prepareInstanceFolder(const ContainerService::LoadedTemplate& loaded, const OwnFolder& dataRoot,
                           const std::filesystem::path& dataPath, const Logger& logger) {
  // Made and reached without following a link, as every boot reaches it.
  const OwnFolder dataFolder = makeInstanceFolder(dataRoot, dataPath).folder("data", true);
  logger.debug("Created data directory: " + dataPath.string());
  for (const ContainerConfig& container : loaded.containers) {
    for (const PreparedVolume& volume : prepareContainerFolders(container, loaded.initFileContents, dataFolder, logger)) {
      logger.debug("Created volume directory for " + container.name + ": " + volume.hostFolder.string());
    }
  }
}

}  // namespace

asio::awaitable<AppInstance> ContainerService::createInstance(std::string templateId, std::string templateVersion,
                                                              std::string instanceId, std::string name,
                                                              std::string dataPath,
                                                              ContainerServiceProtocol::VariableValues variables,
                                                              ContainerServiceProtocol::PortOverrides portOverrides) {
  // An instance always gets the catalog's latest version of its template.
  static_cast<void>(templateVersion);
  auto body = [](std::shared_ptr<ContainerService> self, std::string templateId, std::string instanceId,
                 std::string name, std::string dataPath, ContainerServiceProtocol::VariableValues variables,
                 ContainerServiceProtocol::PortOverrides portOverrides) -> asio::awaitable<AppInstance> {
    // Refused before anything is read or made: the id is in use from the
    // start of a create until its instance is removed.
    if (self->idInUse(instanceId)) throw InstanceInputError::instanceExists(instanceId);
    // A relative path would land below whatever folder the engine runs in.
    if (!std::filesystem::path(dataPath).is_absolute()) throw InstanceInputError::relativeDataPath(dataPath);
    self->instancesBeingCreated.insert(instanceId);
    std::optional<AppInstance> created;
    std::exception_ptr failure;
    try {
      created = co_await self->createInstanceBody(std::move(templateId), instanceId, std::move(name),
                                                  std::move(dataPath), std::move(variables),
                                                  std::move(portOverrides));
    } catch (...) {
      failure = std::current_exception();
    }
    self->instancesBeingCreated.erase(instanceId);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*created);
  };
  auto work = body(shared_from_this(), std::move(templateId), std::move(instanceId), std::move(name),
                   std::move(dataPath), std::move(variables), std::move(portOverrides));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<AppInstance> ContainerService::createInstanceBody(
    std::string templateId, std::string instanceId, std::string name, std::string dataPath,
    ContainerServiceProtocol::VariableValues variables, ContainerServiceProtocol::PortOverrides portOverrides) {
  std::optional<LoadedTemplate> loaded = co_await readTemplate(templateId);
  if (!loaded) throw ContainerError::templateNotFound(templateId);
  logger.info("Creating instance '" + name + "' (id: " + instanceId + ") from template: " + loaded->id);

  // Refusals come before anything is made on disk.
  if (!isSinglePathComponent(instanceId)) throw InstanceInputError::invalidInstanceId(instanceId);
  std::vector<PortOverride> portEntries;
  for (const wire::PortOverride& entry : wire::readPortOverrides(portOverrides)) {
    portEntries.push_back({entry.service, entry.containerPort, entry.protocol, entry.hostPort});
  }

  auto prepare = [this, &loaded, &dataPath, &templateId] {
    prepareInstanceFolder(*loaded, folders.data, dataPath, logger);
    // The template's current document is the base; one that cannot be read
    // again gives an empty base.
    try {
      return dependencies_.catalog.loadAppData(templateId).compose;
    } catch (const std::exception&) {
      return MirnCompose({}, std::nullopt);
    }
  };
  MirnCompose base = co_await runBlocking(std::move(prepare));

  std::map<std::string, ContainerState> containerStates;
  for (const ContainerConfig& container : loaded->containers) containerStates.emplace(container.name, ContainerState::stopped);
  const Date createdAt = dependencies_.clocks->wallNow();
  const AppInstance instance{.id = instanceId,
                             .templateId = loaded->id,
                             .templateVersion = loaded->version,
                             .name = name,
                             .createdAt = createdAt,
                             .state = InstanceState::stopped,
                             .dataPath = dataPath,
                             .containerStates = std::move(containerStates),
                             .webURL = std::nullopt,
                             .autoStart = false,
                             .portConflicts = {},
                             .dismissedNoticeIds = {},
                             .installProgress = std::nullopt,
                             .resourceMetrics = std::nullopt};
  const InstanceMetadata metadata{.id = instanceId,
                                  .name = name,
                                  .templateId = loaded->id,
                                  .templateVersion = loaded->version,
                                  .createdAt = createdAt,
                                  .autoStart = false,
                                  .dismissedNoticeIds = {}};
  std::optional<std::map<std::string, TemplateVariable>> variableValues;
  if (!variables.empty()) {
    variableValues.emplace();
    for (const auto& [variable, value] : variables) variableValues->emplace(variable, TemplateVariable{.value = value});
  }
  MergedCompose merged(std::move(base), MirnCompose({}, ComposeXMirn{metadata, std::move(variableValues)}), {});
  if (!portEntries.empty()) instanceConfig.applyPortOverrides(portEntries, merged);
  // Saved before anything is held in memory: a failed save leaves no
  // instance that would vanish at the next start. The folders stay.
  co_await instanceStore->save(merged.overrideForSerialization(), dataPath);
  std::exception_ptr orderFailure;
  try {
    co_await appendToInstanceOrder(instanceId);
  } catch (...) {
    orderFailure = std::current_exception();
  }
  // From here on the create runs to its end, also when its caller is being
  // cancelled (which failed the order change above): the clean-up, or the
  // instance in memory to match what is on disk.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (orderFailure) {
    // Without its place in the order the instance is not made: its file
    // goes again, so no later start finds it.
    try {
      co_await spawnShielded(strand_, instanceStore->deleteDirectory(dataPath, false));
    } catch (...) {
      logger.error("Failed to delete the instance file of failed create " + instanceId + ": " +
                   exceptionText(std::current_exception()));
    }
    std::rethrow_exception(orderFailure);
  }
  instanceComposes.insert_or_assign(instanceId, merged);

  co_await updateInstanceStateBody(instanceId, instance, "instance_created", "Instance created", true);
  logger.info("Instance '" + name + "' created and persisted successfully");
  co_return instance;
}

}  // namespace mirn
