// An instance's ports, environment variables and memory limits: the changes
// a client asks for become edits of the instance's override document, and
// the effective settings are worked out from the merged document with the
// template's defaults and marks that say what is overridden.
//
// The component keeps no instance data and never waits: every operation
// runs to its end on the caller's thread, on the MergedCompose it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compose/merged_compose.h"
#include "models/exposed_port.h"
#include "models/resolved_settings.h"
#include "platform/logger.h"

namespace mirn {

struct PortOverride {
  std::string serviceName;
  std::int64_t containerPort = 0;
  ExposedPort::TransportProtocol protocol_ = ExposedPort::TransportProtocol::tcp;
  std::int64_t hostPort = 0;
};

struct EnvOverride {
  std::string serviceName;
  std::string name;
  std::string value;
};

struct ResourceOverride {
  std::string serviceName;
  std::int64_t memoryMB = 0;
};

class InstanceConfiguration {
 public:
  // The memory of a container whose template names no usable limit.
  static constexpr std::int64_t kDefaultMemoryMB = 512;

  // The list is the instance's whole set of port overrides: every template
  // service not in it loses its override ports, so an empty list clears
  // them all. Entries for services the template lacks are ignored.
  void applyPortOverrides(const std::vector<PortOverride>& overrides, MergedCompose& compose) const;
  // Sets each value (a later entry for the same variable wins) and undoes its
  // removal; variables not in the list keep their overrides.
  void applyEnvOverrides(const std::vector<EnvOverride>& overrides, MergedCompose& compose) const;
  // Gives each service an override memory limit ("<n>M").
  void applyResourceOverrides(const std::vector<ResourceOverride>& overrides, MergedCompose& compose) const;

  // Services in byte order of their names, each service's entries together.
  static std::vector<ResolvedPort> resolvePorts(const MergedCompose& compose);
  // Template values are expanded with `variables`; overridden and removed
  // values, and every template default, are returned as written. Throws
  // VariableSubstitutionError when a template value needs a variable that
  // `variables` does not satisfy.
  static std::vector<ResolvedEnvironmentVariable> resolveEnvironment(const MergedCompose& compose,
                                                                     const std::map<std::string, std::string>& variables);
  static std::vector<ResolvedResourceLimits> resolveResources(const MergedCompose& compose);
  // Every override environment value, for a container's start.
  static std::vector<OverrideEnvVar> overrideEnvironmentEntries(const MergedCompose& compose);

 private:
  Logger logger_{"software.quorvantic.Mirn.Engine", "InstanceConfiguration"};
};

}  // namespace mirn
