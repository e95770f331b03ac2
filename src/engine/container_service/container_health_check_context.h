// Health checks of a booted container, made from inside: HTTP checks go to
// the container's own address (never through the forwarded host ports), and
// a check command runs as a short-lived process in the container.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logic/health_check_context.h"
#include "logic/mirn_logger.h"

namespace mirn {

namespace runtime {
class ContainerHandle;
}  // namespace runtime

// Runs a blocking call on a thread that may be held for a while (a check
// command's whole run, up to its time limit) and resumes the caller with the
// call's outcome.
using BlockingCall = std::function<asio::awaitable<void>(std::function<void()> call)>;

// The engine's `BlockingCall`: each call on a thread of its own, so checks
// that wait up to their time limit never hold the worker pool.
BlockingCall callsOnThreadsOfTheirOwn();

class ContainerHealthCheckContext final : public HealthCheckContext {
 public:
  // `containerIP` is the container's IPv4 address without a prefix length;
  // `environmentVariables` are merged into every check command's environment.
  ContainerHealthCheckContext(std::string containerIP, std::shared_ptr<runtime::ContainerHandle> container,
                              std::map<std::string, std::string> environmentVariables, BlockingCall runProcess);

  // "http://<address>:<container port>" of the first TCP port; nothing
  // without one.
  std::optional<std::string> resolveHTTPBaseURL(const std::string& containerName,
                                                const std::vector<ExposedPort>& exposedPorts) const override;
  // Runs `command` (no shell) as process "healthcheck-<UUID>": passes on exit
  // code 0. A process whose start or wait fails (its time limit included) is
  // removed, so nothing is left running in the container.
  asio::awaitable<HealthCheckCommandResult> executeCommand(std::vector<std::string> command, std::string containerName,
                                                           std::int64_t timeoutSeconds) const override;

 private:
  std::string containerIP_;
  std::shared_ptr<runtime::ContainerHandle> container_;
  std::map<std::string, std::string> environmentVariables_;
  BlockingCall runProcess_;
  MirnLogger logger_;
};

}  // namespace mirn
