/*
 * Works out the base URL for a container's HTTP health checks and runs its command checks as
 * processes inside it. A command's exec, start, wait and removal form one blocking call, handed to
 * the injected BlockingCall while the coroutine is suspended. A RunningCheck shared with the
 * cancellation handler lets a cancelled attempt kill its process. An error of that run comes back
 * as a failed result with the error's text rather than as an exception.
 */
#include "engine/container_service/container_health_check_context.h"

#include <arpa/inet.h>
#include <signal.h>

#include <asio/cancellation_signal.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "engine/container_service/environment_entries.h"
#include "engine/container_service/process_run.h"
#include "logic/text_join.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/uuid.h"
#include "runtime/container.h"

namespace mirn {

namespace {

bool isIPv4Address(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A check's process while its attempt runs: a cancellation of the attempt
// kills it, so the attempt ends at once rather than at its time limit.
class RunningCheck {
 public:
  // A cancellation may come before there is a process to kill. The flag remembers it, and the
  // process is then killed here as soon as it is handed over.
  void started(std::shared_ptr<runtime::ProcessHandle> process) {
    const std::lock_guard lock(mutex_);
    process_ = std::move(process);
    if (cancelled_) killQuietly();
  }
  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    killQuietly();
  }

 private:
  // A process that has ended needs no signal.
  void killQuietly() const {
    if (!process_) return;
    // An error from the kill stays here, so it reaches neither the cancellation handler nor the
    // start callback.
    try {
      process_->kill(SIGKILL);
    } catch (...) {
    }
  }

  // Guards both fields below, since a cancellation may come from another thread than the one
  // running the check.
  std::mutex mutex_;
  std::shared_ptr<runtime::ProcessHandle> process_;
  bool cancelled_ = false;
};

// Exec, start, wait up to `timeoutSeconds` and remove.
std::int32_t runToExit(runtime::ContainerHandle& container, const std::string& processId,
                       const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
                       std::int64_t timeoutSeconds, RunningCheck& running) {
  const auto process = container.exec(processId, [&](runtime::ProcessConfiguration& configuration) {
    configuration.args = command;
    mergeEnvironment(configuration.env, environment);
  });
  // A negative limit counts as zero: -5 gives 0.0 seconds.
  const runtime::ExitStatus status = startAndWait(*process, static_cast<double>(std::max<std::int64_t>(timeoutSeconds, 0)),
                                                  [&] { running.started(process); });
  process->remove();
  return status.code;
}

}  // namespace

BlockingCall callsOnThreadsOfTheirOwn() {
  return [](std::function<void()> call) -> asio::awaitable<void> { co_await runLongCall(std::move(call)); };
}

ContainerHealthCheckContext::ContainerHealthCheckContext(std::string containerIP,
                                                         std::shared_ptr<runtime::ContainerHandle> container,
                                                         std::map<std::string, std::string> environmentVariables,
                                                         BlockingCall runProcess)
    : containerIP_(std::move(containerIP)),
      container_(std::move(container)),
      environmentVariables_(std::move(environmentVariables)),
      runProcess_(std::move(runProcess)),
      logger_("HealthCheckRunner", "software.quorvantic.Mirn") {}

std::optional<std::string> ContainerHealthCheckContext::resolveHTTPBaseURL(
    const std::string&, const std::vector<ExposedPort>& exposedPorts) const {
  // Only the first TCP port counts: 53/udp, 8080/tcp and 9090/tcp give port 8080. If that one is
  // out of range, no later port is tried.
  const auto port = std::ranges::find(exposedPorts, ExposedPort::TransportProtocol::tcp, &ExposedPort::protocol_);
  if (port == exposedPorts.end() || !isIPv4Address(containerIP_)) return std::nullopt;
  if (port->containerPort < 0 || port->containerPort > 65535) return std::nullopt;
  return "http://" + containerIP_ + ":" + std::to_string(port->containerPort);
}

asio::awaitable<HealthCheckCommandResult> ContainerHealthCheckContext::executeCommand(
    std::vector<std::string> command, std::string, std::int64_t timeoutSeconds) const {
  // An empty command passes without starting a process.
  if (command.empty()) co_return HealthCheckCommandResult{true, std::nullopt};
  const std::string commandText = joined(command, " ");
  logger_.info("Running command health check: " + commandText);

  // A fresh id for each attempt keeps a retry from clashing with an earlier process.
  const std::string processId = "healthcheck-" + Uuid::random().text();
  std::int32_t exitCode = 0;
  std::exception_ptr failure;
  const auto running = std::make_shared<RunningCheck>();
  // The runner's own cancellation (a stop of the start) reaches the process.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) slot.assign([running](asio::cancellation_type) { running->cancel(); });
  try {
    // Captures locals by reference, so `runProcess_` must not resume this coroutine before the
    // call has ended.
    auto run = [&] {
      exitCode = runToExit(*container_, processId, command, environmentVariables_, timeoutSeconds, *running);
    };
    co_await runProcess_(std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and failure alike, so a later cancellation no longer signals this
  // finished check.
  if (slot.is_connected()) slot.clear();
  if (failure) {
    const std::string description = exceptionText(failure);
    logger_.error("Command health check '" + commandText + "' failed: " + description);
    co_return HealthCheckCommandResult{false, description};
  }
  // Exit code 137, for example, gives a failed result with the text "exit code 137".
  const bool passed = exitCode == 0;
  logger_.info("Command health check '" + commandText + "': exit code " + std::to_string(exitCode) +
               ", passed: " + (passed ? "true" : "false"));
  co_return HealthCheckCommandResult{passed, "exit code " + std::to_string(exitCode)};
}

}  // namespace mirn
