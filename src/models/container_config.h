// One container of an instance as the engine runs it, with its mounts, limits
// and init files. Ports, environment metadata and health checks have headers
// of their own, since other values use them too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/environment_variable_meta.h"
#include "models/exposed_port.h"
#include "models/health_check.h"
#include "platform/coding.h"

namespace mirn {

struct VolumeMount {
  std::string hostPath;
  std::string containerPath;
  bool readOnly;

  friend bool operator==(const VolumeMount&, const VolumeMount&) = default;
};

// A file of the template placed into the container before it boots.
struct InitFile {
  // The file's path within the template.
  std::string source;
  std::string containerPath;

  friend bool operator==(const InitFile&, const InitFile&) = default;
};

// An absent limit leaves the choice to the engine.
struct ResourceLimits {
  std::optional<double> cpuCores;
  std::optional<std::int64_t> memoryMB;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct ContainerConfig {
  std::string id;
  // Other containers' `dependsOn` refer to this name.
  std::string name;
  // Without the tag.
  std::string image;
  std::string tag;
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> user;
  std::map<std::string, std::string> environmentVariables;
  std::map<std::string, EnvironmentVariableMeta> environmentVariableMeta;
  std::vector<VolumeMount> volumes;
  std::vector<ExposedPort> exposedPorts;
  // Names of containers of the same instance to start before this one.
  std::vector<std::string> dependsOn;
  std::vector<HealthCheckConfig> healthChecks;
  std::optional<ResourceLimits> resources;
  std::vector<std::string> createDirectories;
  std::vector<InitFile> initFiles;

  // "<image>:<tag>", joined as they are (an image "postgres:16" with the tag
  // "latest" gives "postgres:16:latest").
  std::string imageReference() const { return image + ":" + tag; }
  const std::vector<HealthCheckConfig>& allHealthChecks() const { return healthChecks; }

  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

// The description that decoding gives the health check read from the retired
// single "healthCheck" key.
inline constexpr std::string_view kLegacyHealthCheckDescription = "Container health check";

// The older form of a container's single health check: a command and its
// timings, as the retired "healthCheck" key and the wire message carry it.
struct LegacyHealthCheck {
  std::vector<std::string> command;
  std::int64_t intervalSeconds;
  std::int64_t timeoutSeconds;
  std::int64_t retries;
  std::int64_t startPeriodSeconds;
};

// A command check described kLegacyHealthCheckDescription, following redirects.
HealthCheckConfig convertedLegacyHealthCheck(LegacyHealthCheck legacy);

// The start levels of an instance's containers, matched by `name` against
// `dependsOn` (see the generic groupedByDependencyLevel).
std::vector<std::vector<ContainerConfig>> groupedByDependencyLevel(const std::vector<ContainerConfig>& configs);

template <>
struct Coding<VolumeMount> {
  static VolumeMount decode(const Decoder& d);
  static void encode(Encoder& e, const VolumeMount& v);
};

template <>
struct Coding<InitFile> {
  static InitFile decode(const Decoder& d);
  static void encode(Encoder& e, const InitFile& v);
};

template <>
struct Coding<ResourceLimits> {
  static ResourceLimits decode(const Decoder& d);
  static void encode(Encoder& e, const ResourceLimits& v);
};

// Decoding reads the keys in their written order and stops at the first that
// fails. A missing "id" gives a fresh UUID text on every decode; a missing
// "tag" gives "latest". The retired "healthCheck" key, a single command
// check, becomes the first health check and is never written back.
template <>
struct Coding<ContainerConfig> {
  static ContainerConfig decode(const Decoder& d);
  static void encode(Encoder& e, const ContainerConfig& v);
};

}  // namespace mirn
