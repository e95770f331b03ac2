/*
 * Opens a shell in a container of an instance and hands the shell's exit status on. The instance
 * and the container are settled first; without --shell the fixed candidates are probed, and the
 * winner runs in a session. The command coroutine has no normal return: a finished session ends in
 * ExitRequest, and finding no shell in ShellError.
 */
#include <memory>
#include <optional>
#include <vector>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/exec_target.h"
#include "cli/session/process_session.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

// The order is the preference, since the first one that works is taken: where both /bin/bash and
// /bin/sh work, bash wins. A new entry therefore belongs where it should rank, not simply at the
// end.
const std::vector<std::string> &shellCandidates() {
  static const std::vector<std::string> candidates{
      "/bin/zsh", "/usr/bin/zsh", "/usr/bin/fish", "/bin/fish",    "/bin/bash", "/usr/bin/bash",
      "/bin/ash", "/bin/dash",    "/bin/ksh",      "/usr/bin/ksh", "/bin/sh",
  };
  return candidates;
}

// Whether `shell -c "exit 0"` runs with status 0; a failing call is just a
// candidate that does not work.
asio::awaitable<bool> shellWorks(std::shared_ptr<EngineClient> client, std::string instanceId, std::string container,
                                 std::vector<std::string> probe) {
  // Anything derived from std::exception counts as "does not work", so one failed call does not
  // end the search. If every probe throws, the user is told that no shell is available, not what
  // the calls threw.
  try {
    const auto result = co_await client->execCommand(std::move(instanceId), std::move(container), std::move(probe));
    co_return result.exitCode == 0;
  } catch (const std::exception &) {
  }
  co_return false;
}

// The first candidate that works, probed one after the other.
asio::awaitable<std::optional<std::string>> detectShell(std::shared_ptr<EngineClient> client, std::string instanceId,
                                                        std::string container) {
  for (const auto &candidate : shellCandidates()) {
    std::vector<std::string> probe{candidate, "-c", "exit 0"};
    const bool works = co_await shellWorks(client, instanceId, container, std::move(probe));
    if (works) co_return candidate;
  }
  co_return std::nullopt;
}

struct ShellArguments {
  std::string instance;
  std::optional<std::string> container;
  // Given: used as it stands, without a probe.
  std::optional<std::string> shell;
};

asio::awaitable<void> openShell(ShellArguments arguments) {
  const auto resolved = co_await resolveInstance(arguments.instance);
  const auto &[client, instance] = resolved;
  const std::string container = execContainer(instance, arguments.container);
  std::optional<std::string> shell = arguments.shell;
  // Costs one engine call per candidate until one works, at most eleven.
  if (!shell) shell = co_await detectShell(client, instance.id, container);
  if (!shell) throw ShellError::noShellAvailable(container, instance.name);
  // The shell alone, without login or interactive switches.
  std::vector<std::string> command{*shell};
  const std::int32_t code = co_await runProcessSession(client, instance.id, container, std::move(command), true, true);
  // Thrown for status 0 too, as this is how the status leaves the coroutine. A shell that ends
  // with 3 gives code 3 and ownFailure true; one that ends with 0 gives ownFailure false.
  throw ExitRequest{.code = code, .ownFailure = code != 0};
}

}  // namespace

void addShellCommand(CommandTree &tree, CLI::App &app) {
  auto arguments = std::make_shared<ShellArguments>();
  auto &command = tree.addCommand(app, "shell", "Open an interactive shell in a running container.",
                                  [arguments] { return openShell(*arguments); });
  addOption(command, "instance", arguments->instance, "Instance name or ID.").required();
  addOption(command, "--container", arguments->container, "Container name (defaults to first container).");
  addOption(command, "--shell", arguments->shell, "Shell to use (e.g., /bin/bash). Auto-detected if omitted.");
}

}  // namespace mirn::cli
