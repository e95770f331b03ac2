/*
 * Converts container settings to and from keyed data, filling in defaults for what a template
 * leaves out. A container's decoder builds on the ones for mounts, init files and limits, and
 * folds the older single health check into the current list. Encoding writes only the current
 * form, so data read in the old form is upgraded once it is saved. Containers are also sorted into
 * start levels here, by handing their names and dependencies to the generic grouping.
 */
#include "models/container_config.h"

#include "models/dependency_levels.h"
#include "platform/uuid.h"

namespace mirn {

namespace {

// Only the command is required; each timing falls back to its own default when its key is missing.
LegacyHealthCheck decodeLegacyHealthCheck(const Decoder& d) {
  auto command = d.decode<std::vector<std::string>>("command");
  const auto interval = d.decodeIfPresent<std::int64_t>("intervalSeconds").value_or(kDefaultHealthCheckIntervalSeconds);
  const auto timeout = d.decodeIfPresent<std::int64_t>("timeoutSeconds").value_or(kDefaultHealthCheckTimeoutSeconds);
  const auto retries = d.decodeIfPresent<std::int64_t>("retries").value_or(kDefaultHealthCheckRetries);
  const auto startPeriod =
      d.decodeIfPresent<std::int64_t>("startPeriodSeconds").value_or(kDefaultHealthCheckStartPeriodSeconds);
  // The four timings share one type, so swapping two of them would still compile; keep them in the
  // struct's field order.
  return LegacyHealthCheck{std::move(command), interval, timeout, retries, startPeriod};
}

// Turns a missing key into an empty container, for fields where absent and empty mean the same.
template <class T>
T decodeOrEmpty(const Decoder& d, std::string_view key) {
  return d.decodeIfPresent<T>(key).value_or(T{});
}

}  // namespace

// Takes its argument by value so that the command can be moved out. Path and expected status stay
// unset, since a command check makes no request.
HealthCheckConfig convertedLegacyHealthCheck(LegacyHealthCheck legacy) {
  return HealthCheckConfig{
      .type = HealthCheckType::command,
      .description = std::string(kLegacyHealthCheckDescription),
      .path = std::nullopt,
      .expectedStatus = std::nullopt,
      .followRedirects = true,
      .command = std::move(legacy.command),
      .intervalSeconds = legacy.intervalSeconds,
      .timeoutSeconds = legacy.timeoutSeconds,
      .retries = legacy.retries,
      .startPeriodSeconds = legacy.startPeriodSeconds,
  };
}

// Calls the three-argument overload, not itself. The explicit reference return types keep the
// lambdas from copying: for a container "web" depending on "db" they hand out its own "web" and
// {"db"}.
std::vector<std::vector<ContainerConfig>> groupedByDependencyLevel(const std::vector<ContainerConfig>& configs) {
  return groupedByDependencyLevel(
      configs, [](const ContainerConfig& config) -> const std::string& { return config.name; },
      [](const ContainerConfig& config) -> const std::vector<std::string>& { return config.dependsOn; });
}

VolumeMount Coding<VolumeMount>::decode(const Decoder& d) {
  auto hostPath = d.decode<std::string>("hostPath");
  auto containerPath = d.decode<std::string>("containerPath");
  // A mount is writable unless the data says otherwise.
  const bool readOnly = d.decodeIfPresent<bool>("readOnly").value_or(false);
  return VolumeMount{std::move(hostPath), std::move(containerPath), readOnly};
}

void Coding<VolumeMount>::encode(Encoder& e, const VolumeMount& v) {
  e.encode("hostPath", v.hostPath);
  e.encode("containerPath", v.containerPath);
  e.encode("readOnly", v.readOnly);
}

InitFile Coding<InitFile>::decode(const Decoder& d) {
  auto source = d.decode<std::string>("source");
  auto containerPath = d.decode<std::string>("containerPath");
  return InitFile{std::move(source), std::move(containerPath)};
}

void Coding<InitFile>::encode(Encoder& e, const InitFile& v) {
  e.encode("source", v.source);
  e.encode("containerPath", v.containerPath);
}

ResourceLimits Coding<ResourceLimits>::decode(const Decoder& d) {
  const auto cpuCores = d.decodeIfPresent<double>("cpuCores");
  const auto memoryMB = d.decodeIfPresent<std::int64_t>("memoryMB");
  return ResourceLimits{cpuCores, memoryMB};
}

void Coding<ResourceLimits>::encode(Encoder& e, const ResourceLimits& v) {
  // With neither limit set the two calls below add nothing, so this one makes the value an empty
  // mapping. That keeps limits without values distinct from a container that has no "resources" at
  // all.
  e.encodeEmptyMapping();
  e.encodeIfPresent("cpuCores", v.cpuCores);
  e.encodeIfPresent("memoryMB", v.memoryMB);
}

ContainerConfig Coding<ContainerConfig>::decode(const Decoder& d) {
  ContainerConfig config;
  const auto id = d.decodeIfPresent<std::string>("id");
  // The UUID is made only when the key is missing; an empty id is kept as it stands. Since
  // equality includes the id, two decodes of the same data without one compare unequal.
  config.id = id ? *id : Uuid::random().text();
  config.name = d.decode<std::string>("name");
  config.image = d.decode<std::string>("image");
  config.tag = d.decodeIfPresent<std::string>("tag").value_or("latest");
  // Stays optional, so an absent command remains distinct from an empty list.
  config.command = d.decodeIfPresent<std::vector<std::string>>("command");
  config.workingDirectory = d.decodeIfPresent<std::string>("workingDirectory");
  config.user = d.decodeIfPresent<std::string>("user");
  config.environmentVariables = decodeOrEmpty<std::map<std::string, std::string>>(d, "environmentVariables");
  config.environmentVariableMeta =
      decodeOrEmpty<std::map<std::string, EnvironmentVariableMeta>>(d, "environmentVariableMeta");
  config.volumes = decodeOrEmpty<std::vector<VolumeMount>>(d, "volumes");
  config.exposedPorts = decodeOrEmpty<std::vector<ExposedPort>>(d, "exposedPorts");
  config.dependsOn = decodeOrEmpty<std::vector<std::string>>(d, "dependsOn");
  config.healthChecks = decodeOrEmpty<std::vector<HealthCheckConfig>>(d, "healthChecks");
  // Must come after "healthChecks" is read, as that assignment would overwrite the inserted check.
  // With checks A and B in the list and an old check L, the result is L, A, B.
  if (const auto legacy = d.childIfPresent("healthCheck")) {
    config.healthChecks.insert(config.healthChecks.begin(),
                               convertedLegacyHealthCheck(decodeLegacyHealthCheck(*legacy)));
  }
  config.resources = d.decodeIfPresent<ResourceLimits>("resources");
  config.createDirectories = decodeOrEmpty<std::vector<std::string>>(d, "createDirectories");
  config.initFiles = decodeOrEmpty<std::vector<InitFile>>(d, "initFiles");
  return config;
}

void Coding<ContainerConfig>::encode(Encoder& e, const ContainerConfig& v) {
  // Writing the id, even a generated one, keeps it stable when the data is read again.
  e.encode("id", v.id);
  e.encode("name", v.name);
  e.encode("image", v.image);
  e.encode("tag", v.tag);
  e.encodeIfPresent("command", v.command);
  e.encodeIfPresent("workingDirectory", v.workingDirectory);
  e.encodeIfPresent("user", v.user);
  e.encode("environmentVariables", v.environmentVariables);
  e.encode("environmentVariableMeta", v.environmentVariableMeta);
  e.encode("volumes", v.volumes);
  e.encode("exposedPorts", v.exposedPorts);
  e.encode("dependsOn", v.dependsOn);
  // Already holds any converted old check; writing that under its old key as well would add it a
  // second time on the next read.
  e.encode("healthChecks", v.healthChecks);
  e.encodeIfPresent("resources", v.resources);
  // Left out when empty, unlike the lists above. Nothing is lost, because decoding reads a missing
  // key as an empty list.
  if (!v.createDirectories.empty()) e.encode("createDirectories", v.createDirectories);
  if (!v.initFiles.empty()) e.encode("initFiles", v.initFiles);
}

}  // namespace mirn
