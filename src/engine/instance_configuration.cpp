/*
 * Puts overrides into a merged compose document and reads back, as flat lists, what each service
 * ends up with. The apply methods write ports, environment values and memory limits into the
 * `MergedCompose` they are given; the resolve methods only read it and set its merged state
 * against the template in `compose.base()` to tell defaults from overrides. Overrides therefore
 * have to be applied before resolving if they are to show. The class keeps no result between
 * calls: the state is all in the `MergedCompose`.
 */
#include "engine/instance_configuration.h"

#include <optional>
#include <set>

#include "compose/value_grammars.h"
#include "engine/variable_substitution.h"

namespace mirn {

namespace {

using TextMap = std::map<std::string, std::string>;

// Returns a copy, as the map searched is local to this call. With the template as `document`, a
// service that only the overrides bring in gives none.
std::optional<ComposeService> serviceNamed(const MirnCompose& document, const std::string& name) {
  const std::map<std::string, ComposeService> services = document.services();
  const auto found = services.find(name);
  if (found == services.end()) return std::nullopt;
  return found->second;
}

// The template's values; null entries are removals, not values.
TextMap templateValues(const std::optional<ComposeService>& service) {
  if (!service || !service->environmentMap()) return {};
  return service->environmentMap()->values;
}

std::optional<std::map<std::string, EnvironmentVariableMeta>> metadataOf(const std::optional<ComposeService>& service) {
  if (!service) return std::nullopt;
  const std::optional<MirnExtensions> extensions = service->xMirn();
  if (!extensions) return std::nullopt;
  return extensions->environmentVariables();
}

// The template service's variable descriptions, else the override service's.
std::map<std::string, EnvironmentVariableMeta> metadataFor(const std::optional<ComposeService>& templateService,
                                                           const std::optional<ComposeService>& overrideService) {
  // One source is taken whole and the two are not mixed: a template that describes only A hides an
  // override's description of B, and even an empty set of descriptions counts as present.
  if (auto metadata = metadataOf(templateService)) return *std::move(metadata);
  return metadataOf(overrideService).value_or(std::map<std::string, EnvironmentVariableMeta>{});
}

std::optional<std::string> lookup(const TextMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The memory limit of a deploy block in MB, when every level is present and
// the text reads.
std::optional<std::int64_t> memoryLimitMB(const std::optional<ComposeDeploy>& deploy) {
  if (!deploy || !deploy->resources || !deploy->resources->limits || !deploy->resources->limits->memory) {
    return std::nullopt;
  }
  return parseMemoryString(*deploy->resources->limits->memory);
}

ExposedPort::TransportProtocol exposedProtocol(TransportProtocol protocol) {
  return protocol == TransportProtocol::udp ? ExposedPort::TransportProtocol::udp : ExposedPort::TransportProtocol::tcp;
}

}  // namespace

void InstanceConfiguration::applyPortOverrides(const std::vector<PortOverride>& overrides,
                                               MergedCompose& compose) const {
  std::map<std::string, std::vector<PortSpec>> keeping;
  for (const PortOverride& entry : overrides) {
    // Host port 8080 and container port 80 give "8080:80" for TCP and "8080:80/udp" for UDP.
    // Entries of one service gather under its name in the order given.
    std::string spec = std::to_string(entry.hostPort) + ":" + std::to_string(entry.containerPort);
    if (entry.protocol_ == ExposedPort::TransportProtocol::udp) spec += "/udp";
    keeping[entry.serviceName].emplace_back(std::move(spec));
  }
  // One call carries the lists of all services; without overrides it is still made, with an empty
  // map.
  compose.clearPortOverrides(keeping);
  logger_.info("Applied port overrides for " + std::to_string(overrides.size()) + " ports");
}

void InstanceConfiguration::applyEnvOverrides(const std::vector<EnvOverride>& overrides, MergedCompose& compose) const {
  // Entries go in one at a time in list order, and nothing is cleared here for names the list
  // leaves out.
  for (const EnvOverride& entry : overrides) compose.setEnvOverride(entry.serviceName, entry.name, entry.value);
  logger_.info("Applied env overrides for " + std::to_string(overrides.size()) + " variables");
}

void InstanceConfiguration::applyResourceOverrides(const std::vector<ResourceOverride>& overrides,
                                                   MergedCompose& compose) const {
  for (const ResourceOverride& entry : overrides) compose.setResourceOverride(entry.serviceName, entry.memoryMB);
  logger_.info("Applied resource overrides for " + std::to_string(overrides.size()) + " services");
}

std::vector<ResolvedPort> InstanceConfiguration::resolvePorts(const MergedCompose& compose) {
  std::vector<ResolvedPort> resolved;
  // std::map iterates in byte order of the names.
  for (const auto& [name, service] : compose.services()) {
    // Asked per service, not per port, so all ports of a service get the same flag.
    const bool overridden = compose.isPortOverridden(name);
    for (const PortSpec& spec : service.ports().value_or(std::vector<PortSpec>{})) {
      resolved.push_back({.containerName = name,
                          .containerPort = spec.containerPort(),
                          .hostPort = spec.hostPort(),
                          .protocol_ = exposedProtocol(spec.transportProtocol()),
                          .description = std::nullopt,
                          .isOverridden = overridden,
                          .hostAddress = spec.hostAddress()});
    }
  }
  return resolved;
}

std::vector<ResolvedEnvironmentVariable> InstanceConfiguration::resolveEnvironment(const MergedCompose& compose,
                                                                                   const TextMap& variables) {
  // Needed only for the variable descriptions, and made once before the loop instead of for each
  // service.
  const MirnCompose overrideDocument = compose.overrideForSerialization().compose;
  const std::map<std::string, TemplateVariable> templateVariables = compose.base().variables();
  std::vector<ResolvedEnvironmentVariable> resolved;
  for (const auto& [serviceName, merged] : compose.services()) {
    const std::optional<ComposeService> templateService = serviceNamed(compose.base(), serviceName);
    const TextMap base = templateValues(templateService);
    const TextMap overrides = compose.overrideEnvVars(serviceName);
    const TextMap mergedValues = merged.environment().value_or(TextMap{});
    const std::map<std::string, EnvironmentVariableMeta> metadata =
        metadataFor(templateService, serviceNamed(overrideDocument, serviceName));

    // The merged values alone could miss a variable that is only described, or a template variable
    // that an override removed. The set drops repeats and puts the names in order.
    std::set<std::string> names;
    for (const auto& [name, value] : mergedValues) names.insert(name);
    for (const auto& [name, meta] : metadata) names.insert(name);
    for (const auto& [name, value] : base) names.insert(name);

    for (const std::string& name : names) {
      const std::optional<std::string> templateValue = lookup(base, name);
      const std::optional<std::string> overrideValue = lookup(overrides, name);
      const auto meta = metadata.find(name);
      const bool hasMeta = meta != metadata.end();
      ResolvedEnvironmentVariable variable{.containerName = serviceName, .name = name};
      variable.isRemoved = compose.isEnvRemoved(serviceName, name);
      // Removal wins over the rest and shows the template's text as written. An override is taken
      // as written too; only a template value has its variables substituted. With "a" in the
      // template and "b" as the override, `value` is "b", `templateDefault` is "a", `isOverridden`
      // is true and `isCustom` is false. A name with neither keeps the initial `value`.
      if (variable.isRemoved) {
        variable.value = templateValue.value_or("");
      } else if (overrideValue) {
        variable.value = *overrideValue;
      } else if (templateValue) {
        variable.value = substituteVariables(*templateValue, variables);
      }
      // The raw template text, before substitution, so it can differ from `value` even without an
      // override.
      variable.templateDefault = templateValue;
      variable.isOverridden = overrideValue.has_value();
      variable.isCustom = !templateValue && !hasMeta;
      // The template variable of the same name is asked first; one without a description gives way
      // to the metadata.
      const auto templateVariable = templateVariables.find(name);
      if (templateVariable != templateVariables.end() && templateVariable->second.description) {
        variable.description = templateVariable->second.description;
      } else if (hasMeta) {
        variable.description = meta->second.description;
      }
      if (hasMeta) {
        variable.category = meta->second.category;
        variable.format = meta->second.format;
        variable.group = meta->second.group;
      }
      resolved.push_back(std::move(variable));
    }
  }
  return resolved;
}

std::vector<ResolvedResourceLimits> InstanceConfiguration::resolveResources(const MergedCompose& compose) {
  std::vector<ResolvedResourceLimits> resolved;
  for (const auto& [name, merged] : compose.services()) {
    const std::optional<ComposeService> templateService = serviceNamed(compose.base(), name);
    // A limit that is missing or unreadable falls to the next source: merged, then template, then
    // `kDefaultMemoryMB`. With 512 MB in the template and 1024 MB merged, the entry reads 1024
    // with a default of 512.
    const std::int64_t templateDefault =
        memoryLimitMB(templateService ? templateService->deploy() : std::nullopt).value_or(kDefaultMemoryMB);
    // `isOverridden` is what the compose document reports, not a comparison of the two numbers.
    resolved.push_back({.containerName = name,
                        .memoryMB = memoryLimitMB(merged.deploy()).value_or(templateDefault),
                        .templateDefaultMemoryMB = templateDefault,
                        .isOverridden = compose.isResourceOverridden(name)});
  }
  return resolved;
}

std::vector<OverrideEnvVar> InstanceConfiguration::overrideEnvironmentEntries(const MergedCompose& compose) {
  return compose.allOverrideEnvVars();
}

}  // namespace mirn
