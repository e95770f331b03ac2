/*
 * Builds a ContainerConfig from one compose service, field by field, with absent lists and maps
 * becoming empty ones. A missing image throws before anything is converted, whereas a limit that
 * cannot be parsed is left out. resourceLimits reads CPU counts through parseCpuCount, which does
 * not depend on the process locale.
 */
#include "logic/compose_to_container_config.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>

#include "compose/value_grammars.h"
#include "platform/uuid.h"

namespace mirn {

namespace {

// Made once on first use and kept for the life of the process, so that "1.5" parses the same under
// a locale whose decimal separator is a comma.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<ResourceLimits> resourceLimits(const std::optional<ComposeDeploy>& deploy) {
  if (!deploy || !deploy->resources || !deploy->resources->limits) return std::nullopt;
  const ComposeResourceLimits& limits = *deploy->resources->limits;
  const std::optional<double> cpus = limits.cpus ? parseCpuCount(*limits.cpus) : std::nullopt;
  const std::optional<std::int64_t> memory = limits.memory ? parseMemoryString(*limits.memory) : std::nullopt;
  // One readable limit is enough: cpus "0.5" beside an unreadable memory text gives a CPU limit
  // alone.
  if (!cpus && !memory) return std::nullopt;
  return ResourceLimits{cpus, memory};
}

}  // namespace

std::optional<double> parseCpuCount(const std::string& text) {
  // strtod_l skips leading white space by itself, so the end check below would let " 2" through.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  // strtod_l does not clear errno on success, so an older ERANGE would otherwise reject a good
  // number.
  errno = 0;
  const double value = strtod_l(text.c_str(), &end, cLocale());
  // The end must be that of the whole string: "2x" stops after the "2" and is refused.
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return value;
}

ContainerConfig toContainerConfig(const ComposeServiceProtocol& service, const std::string& name) {
  const std::optional<ImageReference> image = service.image();
  if (!image) throw ComposeConversionError::missingImage(name);

  ContainerConfig config{};
  config.image = image->canonicalName();
  config.tag = image->tag();
  config.command = service.command();
  config.workingDirectory = service.workingDir();
  config.user = service.user();
  config.environmentVariables = service.environment().value_or(std::map<std::string, std::string>{});

  const std::optional<MirnExtensions> extensions = service.xMirn();
  if (extensions && extensions->environmentVariables()) config.environmentVariableMeta = *extensions->environmentVariables();

  for (const auto& volume : service.volumes().value_or(std::vector<VolumeSpec>{})) {
    config.volumes.push_back({volume.hostPath(), volume.containerPath(), volume.readOnly()});
  }
  for (const auto& port : service.ports().value_or(std::vector<PortSpec>{})) {
    const std::int64_t containerPort = port.containerPort();
    // A container port below 1 drops this entry alone; the other ports are still converted.
    if (containerPort < 1) continue;
    const auto protocol = port.transportProtocol() == TransportProtocol::udp ? ExposedPort::TransportProtocol::udp
                                                                              : ExposedPort::TransportProtocol::tcp;
    config.exposedPorts.push_back({containerPort, port.hostPort(), protocol, std::nullopt});
  }
  config.dependsOn = service.dependsOn().value_or(std::vector<std::string>{});

  if (extensions && extensions->healthChecks()) config.healthChecks = *extensions->healthChecks();
  // The service's own health check is appended after the extension's list is assigned; in the
  // reverse order the assignment would discard it.
  if (const auto healthcheck = service.healthcheck()) {
    if (auto converted = healthcheck->toHealthCheckConfig()) config.healthChecks.push_back(std::move(*converted));
  }
  config.resources = resourceLimits(service.deploy());
  if (extensions && extensions->createDirectories()) config.createDirectories = *extensions->createDirectories();
  if (extensions && extensions->initFiles()) config.initFiles = *extensions->initFiles();

  config.id = Uuid::random().text();
  config.name = name;
  return config;
}

}  // namespace mirn
