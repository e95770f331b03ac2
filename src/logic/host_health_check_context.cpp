/*
 * Serves health checks from the host itself: HTTP checks go to a localhost port, and command
 * checks are not run but reported as passed with a note. Port overrides, keyed like "web/80/tcp",
 * take precedence over the declared host ports.
 */
#include "logic/host_health_check_context.h"

#include "logic/text_join.h"

namespace mirn {

namespace {

std::string loopbackURL(std::int64_t port) { return "http://localhost:" + std::to_string(port); }

}  // namespace

HostHealthCheckContext::HostHealthCheckContext(std::map<std::string, std::int32_t> portOverrides)
    : portOverrides_(std::move(portOverrides)) {}

std::optional<std::string> HostHealthCheckContext::resolveHTTPBaseURL(
    const std::string& containerName, const std::vector<ExposedPort>& exposedPorts) const {
  using Protocol = ExposedPort::TransportProtocol;
  // Goes through the whole list before any declared host port counts, so an override for the
  // second port beats the first port's own host port.
  for (const auto& port : exposedPorts) {
    if (port.protocol_ == Protocol::udp) continue;
    const auto override = portOverrides_.find(containerName + "/" + std::to_string(port.containerPort) + "/tcp");
    if (override != portOverrides_.end()) return loopbackURL(override->second);
  }
  for (const auto& port : exposedPorts) {
    if (port.protocol_ != Protocol::tcp) continue;
    // The first TCP port decides alone: without a host port the search ends, even if a later port
    // has one.
    if (!port.hostPort) return std::nullopt;
    return loopbackURL(*port.hostPort);
  }
  return std::nullopt;
}

asio::awaitable<HealthCheckCommandResult> HostHealthCheckContext::executeCommand(std::vector<std::string> command,
                                                                                 std::string, std::int64_t) const {
  co_return HealthCheckCommandResult{true, "Skipped (command exec not supported from host): " + joined(command, " ")};
}

}  // namespace mirn
