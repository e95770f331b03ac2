// How the health-check runner reaches a container: a context gives the base
// URL of the container's HTTP service and runs a check's command in it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/container_config.h"
#include "models/exposed_port.h"
#include "models/health_check.h"

namespace mirn {

// One container as the runner takes it.
struct HealthCheckTarget {
  std::string name;
  // In the order in which they run.
  std::vector<HealthCheckConfig> healthChecks;
  // In declared order.
  std::vector<ExposedPort> exposedPorts;

  friend bool operator==(const HealthCheckTarget&, const HealthCheckTarget&) = default;
};

HealthCheckTarget healthCheckTarget(const ContainerConfig& config);

struct HealthCheckCommandResult {
  bool passed;
  // What the runner reports: the check's output when it passed, its failure
  // text when it did not. May be absent either way.
  std::optional<std::string> output;
};

// What every context must hold to, since the runner relies on it:
// - resolveHTTPBaseURL answers at once, without waiting, with a URL (scheme,
//   host and port, no path) that this process can reach, or with nothing,
//   which fails the HTTP check without an attempt. It uses the first TCP port
//   of the list: an HTTP check is never sent to a UDP port.
// - executeCommand never fails: every problem is a result with passed false
//   and an output that explains it. The runner never passes an empty command.
class HealthCheckContext {
 public:
  virtual ~HealthCheckContext() = default;

  virtual std::optional<std::string> resolveHTTPBaseURL(const std::string& containerName,
                                                        const std::vector<ExposedPort>& exposedPorts) const = 0;
  virtual asio::awaitable<HealthCheckCommandResult> executeCommand(std::vector<std::string> command,
                                                                   std::string containerName,
                                                                   std::int64_t timeoutSeconds) const = 0;
};

}  // namespace mirn
