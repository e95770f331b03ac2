// Health checks made from the host itself, against the host ports under which
// container ports are forwarded. It cannot run commands in a container, so
// command checks pass as skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "logic/health_check_context.h"

namespace mirn {

class HostHealthCheckContext final : public HealthCheckContext {
 public:
  // Host ports that replace a container port's declared host port, keyed
  // "<container name>/<container port>/tcp".
  explicit HostHealthCheckContext(std::map<std::string, std::int32_t> portOverrides = {});

  // An override for any TCP port wins; otherwise the first TCP port's own
  // host port, if it has one. UDP ports never give a URL.
  std::optional<std::string> resolveHTTPBaseURL(const std::string& containerName,
                                                const std::vector<ExposedPort>& exposedPorts) const override;
  asio::awaitable<HealthCheckCommandResult> executeCommand(std::vector<std::string> command, std::string containerName,
                                                           std::int64_t timeoutSeconds) const override;

  const std::map<std::string, std::int32_t>& portOverrides() const { return portOverrides_; }

 private:
  std::map<std::string, std::int32_t> portOverrides_;
};

}  // namespace mirn
