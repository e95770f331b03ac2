/*
 * Runs a command in a container of an instance and ends the tool with that command's exit code.
 * The hand parser fills a shared ExecArguments from the raw words, and the handler passes a copy
 * of it to execute. That resolves the instance and the container, then either runs a live session
 * or fetches the whole output at once. Both ways end by throwing ExitRequest, a zero code
 * included.
 */
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/exec_arguments.h"
#include "cli/exec_target.h"
#include "cli/session/process_session.h"
#include "logic/engine_client.h"
#include "platform/standard_output.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> execute(ExecArguments arguments) {
  if (arguments.command.empty()) throw UsageError("No command specified. Usage: mirn app exec <instance> -- <command>");
  const auto resolved = co_await resolveInstance(arguments.instance);
  const auto &[client, instance] = resolved;
  const std::string container = execContainer(instance, arguments.container);
  // Either flag alone is enough for a session; without them the command gets no input from here
  // and its output comes only once it has ended.
  if (arguments.interactive || arguments.tty) {
    const std::int32_t code = co_await runProcessSession(client, instance.id, container, arguments.command,
                                                         arguments.interactive, arguments.tty);
    throw ExitRequest{.code = code, .ownFailure = code != 0};
  }
  const auto result = co_await client->execCommand(instance.id, container, arguments.command);
  // writeOutput is given the descriptor, not the stream, so text still buffered in std::cout has
  // to go out first to keep its place.
  std::cout.flush();
  // A failed write stops here; runCommandLine tells of it.
  writeOutput(STDOUT_FILENO, result.standardOutput);
  if (!outputFailure()) writeOutput(STDERR_FILENO, result.standardError);
  throw ExitRequest{result.exitCode};
}

// What CLI11 is told of exec's arguments, for help only.
struct DeclaredExecArguments {
  // These fields are bound to options but never read by execute; the values that count are in
  // ExecArguments.
  std::string instance;
  std::vector<std::string> command;
  bool interactive = false;
  bool tty = false;
  std::string container;
};

}  // namespace

void addExecCommand(CommandTree &tree, CLI::App &app) {
  auto arguments = std::make_shared<ExecArguments>();
  auto declared = std::make_shared<DeclaredExecArguments>();
  // The lambda captures `declared` without using it, only to keep the strings and flags alive that
  // the options below refer to.
  auto &command = tree.addCommand(app, "exec", "Execute a command in a running container.",
                                  [arguments, declared] { return execute(*arguments); });
  addOption(command, "instance", declared->instance, "Instance name or ID.");
  addOption(command, "command", declared->command, "Command to execute.");
  addFlag(command, "-i,--interactive", declared->interactive, "Keep stdin open (interactive).");
  addFlag(command, "-t", declared->tty, "Allocate a pseudo-TTY.");
  addOption(command, "--container", declared->container, "Container name (defaults to first container).");
  // Replaces the whole ExecArguments the handler will read, and answers false when the words ask
  // for help.
  tree.setHandParser(command, [arguments](const std::vector<std::string> &words) {
    *arguments = parseExecArguments(words);
    return !arguments->help;
  });
}

}  // namespace mirn::cli
