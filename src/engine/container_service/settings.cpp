/*
 * Reads and changes an instance's ports, environment variables and memory limits, held as
 * overrides in its MergedCompose. Each setter puts its checks and edits into a lambda for
 * changeSettings, which waits for the instance's edit turn, applies the lambda to a copy, saves
 * the overrides and only then replaces the document in instanceComposes. A refusal thrown by the
 * lambda therefore leaves both the file and the document untouched. Callers get back the newly
 * resolved list and whether a restart is needed.
 */
#include <set>
#include <string_view>

#include "engine/container_service/container_service.h"
#include "engine/container_service/instance_input_error.h"
#include "engine/container_service/strand_calls.h"
#include "logic/port_validator.h"
#include "models/container_error.h"

namespace mirn {
namespace {

// Every named container must be a service of the document; checked before
// any edit, so a refusal changes nothing.
template <class Entry>
void requireKnownContainers(const std::vector<Entry>& entries, const MergedCompose& compose,
                            const std::string& instanceId) {
  // Entries that carry no override are looked up too, so one unknown name refuses the whole list.
  const auto services = compose.services();
  for (const Entry& entry : entries) {
    if (!services.contains(entry.containerName)) {
      throw InstanceInputError::unknownContainer(entry.containerName, instanceId);
    }
  }
}

// A name the environment can hold: "NAME=value" lines leave no room for
// "=", NUL or a line break in it.
bool isEnvironmentName(const std::string& name) {
  // The explicit length 4 is needed: built from the bare literal, the view would end at the NUL
  // and test for "=" alone.
  return !name.empty() && name.find_first_of(std::string_view("=\0\n\r", 4)) == std::string::npos;
}

}  // namespace

std::map<std::string, std::string> ContainerService::environmentVariableValues(const MergedCompose& compose) {
  std::map<std::string, std::string> values = compose.resolvedVariableValues();
  // The instance's own values win over the built-in ones.
  for (auto& [name, value] : builtInVariables()) values.try_emplace(name, std::move(value));
  return values;
}

// The reference points into instanceComposes and lasts only as long as the entry does. Use it
// before the next suspension, or copy the document as changeSettings does.
const MergedCompose& ContainerService::requireCompose(const std::string& instanceId) const {
  const auto compose = instanceComposes.find(instanceId);
  if (compose == instanceComposes.end()) throw ContainerError::instanceNotFound(instanceId);
  return compose->second;
}

// Calls resolve on the document before and after the edit; comparing the two lists decides whether
// the change is announced. Both resolve and edit may throw, and must do so before the save to
// leave nothing stored.
template <class Entry>
asio::awaitable<std::pair<std::vector<Entry>, bool>> ContainerService::changeSettings(
    std::string instanceId, ConfigurationChangeEvent::ChangeType changeType,
    std::function<std::vector<Entry>(const MergedCompose&)> resolve, std::function<void(MergedCompose&)> edit) {
  const auto stored = instances.find(instanceId);
  if (stored == instances.end()) throw ContainerError::instanceNotFound(instanceId);
  // Whether a restart is needed follows the state the call began in.
  const InstanceState stateAtStart = stored->second.state;
  // Called only for its throw, so an instance without a document is refused before waiting for a
  // turn.
  requireCompose(instanceId);

  // The turn is held until this coroutine ends, through the save and the replacement. Iterators
  // found before this suspension are not used after it, as the maps may have changed.
  const EditTurn turn = co_await awaitEditTurn(instanceId);
  // The instance may have gone while this edit waited for its turn.
  const auto current = instances.find(instanceId);
  if (current == instances.end()) throw ContainerError::instanceNotFound(instanceId);
  const std::string dataPath = current->second.dataPath;
  // Copied after the wait, so the edit builds on whatever earlier edits stored.
  MergedCompose changed = requireCompose(instanceId);

  const std::vector<Entry> before = resolve(changed);
  edit(changed);
  // Worked out before anything is stored, so a failure here stores nothing.
  std::vector<Entry> after = resolve(changed);

  // Asked on both sides of the save, because a removal can begin while the coroutine is suspended.
  if (!mayWriteInstanceFile(instanceId)) throw ContainerError::instanceNotFound(instanceId);
  co_await instanceStore->save(changed.overrideForSerialization(), dataPath);
  // A removal that began during the save deletes the file after it and
  // drops the document: the change ends here, unannounced.
  if (!mayWriteInstanceFile(instanceId)) throw ContainerError::instanceNotFound(instanceId);
  // Looked up afresh, since the entry may have been moved or erased during the save.
  if (const auto compose = instanceComposes.find(instanceId); compose != instanceComposes.end()) {
    compose->second = std::move(changed);
  }

  // Setting a host port to the value it already has ends here: the file was saved, but there is no
  // event and no restart.
  if (before == after) co_return std::pair{std::move(after), false};
  configurationChangeStream->broadcast(ConfigurationChangeEvent{instanceId, changeType});
  // A changed list asks for a restart when the instance was running as the call began; one that
  // was stopped then gets false, even if it started during the wait.
  co_return std::pair{std::move(after), stateAtStart == InstanceState::running};
}

asio::awaitable<std::vector<ResolvedPort>> ContainerService::getPortConfiguration(std::string instanceId) {
  // The lambda captures nothing: its coroutine frame keeps the parameters, while captures would be
  // gone with the closure. Holding self keeps the service alive until the body ends.
  auto body = [](std::shared_ptr<ContainerService> self, std::string id) -> asio::awaitable<std::vector<ResolvedPort>> {
    co_return InstanceConfiguration::resolvePorts(self->requireCompose(id));
  };
  auto work = body(shared_from_this(), std::move(instanceId));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<std::vector<ResolvedEnvironmentVariable>> ContainerService::getEnvConfiguration(
    std::string instanceId) {
  auto body = [](std::shared_ptr<ContainerService> self,
                 std::string id) -> asio::awaitable<std::vector<ResolvedEnvironmentVariable>> {
    // The reference is safe to hold here because nothing suspends between the lookup and the last
    // use.
    const MergedCompose& compose = self->requireCompose(id);
    co_return InstanceConfiguration::resolveEnvironment(compose, environmentVariableValues(compose));
  };
  auto work = body(shared_from_this(), std::move(instanceId));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<std::vector<ResolvedResourceLimits>> ContainerService::getResourceConfiguration(
    std::string instanceId) {
  auto body = [](std::shared_ptr<ContainerService> self,
                 std::string id) -> asio::awaitable<std::vector<ResolvedResourceLimits>> {
    co_return InstanceConfiguration::resolveResources(self->requireCompose(id));
  };
  auto work = body(shared_from_this(), std::move(instanceId));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<PortConfigurationResult> ContainerService::setPortConfiguration(std::string instanceId,
                                                                                std::vector<ResolvedPort> ports) {
  // Captures its own copy of instanceId, as the original is moved into changeSettings below.
  auto edit = [this, instanceId, ports = std::move(ports)](MergedCompose& compose) {
    requireKnownContainers(ports, compose, instanceId);
    std::vector<PortOverride> entries;
    for (const ResolvedPort& port : ports) {
      // An entry marked as overridden but without a host port is left out, so it counts as having
      // no override.
      if (port.isOverridden && port.hostPort) {
        entries.push_back({port.containerName, port.containerPort, port.protocol_, *port.hostPort});
      }
    }
    // All entries are checked before the first is applied. Ports that are not stored are not
    // range-checked.
    for (const PortOverride& entry : entries) {
      if (!PortValidator::validRange.contains(entry.containerPort)) {
        throw InstanceInputError::invalidContainerPort(entry.serviceName, entry.containerPort);
      }
      PortValidator::validatePortRange(entry.hostPort);
    }
    // Also without entries: an empty list clears every port override.
    instanceConfig.applyPortOverrides(entries, compose);
  };
  // An asio awaitable starts only when awaited, so this line runs none of the checks or edits;
  // they begin inside onStrand.
  auto body = changeSettings<ResolvedPort>(std::move(instanceId), ConfigurationChangeEvent::ChangeType::ports,
                                           &InstanceConfiguration::resolvePorts, std::move(edit));
  auto [list, restartRequired] = co_await onStrand(std::move(body));
  co_return PortConfigurationResult{std::move(list), restartRequired};
}

asio::awaitable<EnvConfigurationResult> ContainerService::setEnvConfiguration(
    std::string instanceId, std::vector<ResolvedEnvironmentVariable> variables) {
  // The variable values are worked out from the document passed in, so the lists before and after
  // the edit each reflect their own document.
  auto resolve = [](const MergedCompose& compose) {
    return InstanceConfiguration::resolveEnvironment(compose, environmentVariableValues(compose));
  };
  auto edit = [this, instanceId, variables = std::move(variables)](MergedCompose& compose) {
    requireKnownContainers(variables, compose, instanceId);
    for (const ResolvedEnvironmentVariable& variable : variables) {
      // An entry with neither flag only drops an override, so its name is not checked.
      const bool stored = variable.isOverridden || variable.isRemoved;
      if (stored && !isEnvironmentName(variable.name)) {
        throw InstanceInputError::invalidEnvironmentName(variable.containerName, variable.name);
      }
    }
    // Removal wins over an override: an entry with both flags set is nullified here and skipped
    // when the entries are collected below.
    for (const ResolvedEnvironmentVariable& variable : variables) {
      if (variable.isRemoved) compose.nullifyEnvVar(variable.containerName, variable.name);
    }
    // Neither flag means the caller wants no override for this variable, so a stored one is
    // dropped.
    for (const ResolvedEnvironmentVariable& variable : variables) {
      if (!variable.isOverridden && !variable.isRemoved) compose.removeEnvOverride(variable.containerName, variable.name);
    }
    std::vector<EnvOverride> entries;
    for (const ResolvedEnvironmentVariable& variable : variables) {
      if (variable.isOverridden && !variable.isRemoved) {
        entries.push_back({variable.containerName, variable.name, variable.value});
      }
    }
    // Unlike the port list, an empty list of variables changes nothing, since no loop has an entry
    // to act on.
    if (!entries.empty()) instanceConfig.applyEnvOverrides(entries, compose);
  };
  auto body = changeSettings<ResolvedEnvironmentVariable>(
      std::move(instanceId), ConfigurationChangeEvent::ChangeType::environmentVariables, std::move(resolve),
      std::move(edit));
  auto [list, restartRequired] = co_await onStrand(std::move(body));
  co_return EnvConfigurationResult{std::move(list), restartRequired};
}

asio::awaitable<ResourceConfigurationResult> ContainerService::setResourceConfiguration(
    std::string instanceId, std::vector<ResolvedResourceLimits> resources) {
  auto edit = [this, instanceId, resources = std::move(resources)](MergedCompose& compose) {
    requireKnownContainers(resources, compose, instanceId);
    for (const ResolvedResourceLimits& entry : resources) {
      // An override of 0 or -1 MB is refused and 1 MB passes. Without the flag, memoryMB is
      // ignored, so a 0 there does no harm.
      if (entry.isOverridden && entry.memoryMB <= 0) {
        throw InstanceInputError::invalidMemoryLimit(entry.containerName, entry.memoryMB);
      }
    }
    // Runs after the whole list passed the check, so a bad limit in the last entry stops the edit
    // before any override is dropped.
    for (const ResolvedResourceLimits& entry : resources) {
      if (!entry.isOverridden) compose.removeResourceOverride(entry.containerName);
    }
    std::vector<ResourceOverride> entries;
    for (const ResolvedResourceLimits& entry : resources) {
      if (entry.isOverridden) entries.push_back({entry.containerName, entry.memoryMB});
    }
    // With every entry reset there is nothing to apply; the removals above are the whole edit.
    if (!entries.empty()) instanceConfig.applyResourceOverrides(entries, compose);
  };
  auto body = changeSettings<ResolvedResourceLimits>(std::move(instanceId),
                                                     ConfigurationChangeEvent::ChangeType::resources,
                                                     &InstanceConfiguration::resolveResources, std::move(edit));
  // The restart flag covers the list as a whole, not single containers.
  auto [list, restartRequired] = co_await onStrand(std::move(body));
  co_return ResourceConfigurationResult{std::move(list), restartRequired};
}

}  // namespace mirn
