/*
 * Copies the parts of a container's configuration that the runner needs.
 */
#include "logic/health_check_context.h"

namespace mirn {

HealthCheckTarget healthCheckTarget(const ContainerConfig& config) {
  return {config.name, config.healthChecks, config.exposedPorts};
}

}  // namespace mirn
