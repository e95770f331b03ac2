/*
 * Removes one app instance. The name is resolved first, so the question shows the instance's own
 * name rather than the text that was typed; then come the confirmation, a stop where needed, and
 * the removal. Declining ends the coroutine normally, before anything was stopped or removed.
 */
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "logic/engine_client.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

struct RemoveOptions {
  std::string instance;
  bool force = false;
  bool keepData = false;
};

// Whether the user agreed. Only "y" and "yes" in any letter case do; end of
// input does not.
bool confirmRemoval(const std::string& name) {
  // Checked before the prompt is written: with standard input piped or redirected there is nobody
  // to ask, so this is a usage error and not a silent no.
  if (::isatty(STDIN_FILENO) == 0) {
    throw UsageError("Cannot prompt for confirmation in non-interactive mode. Use --force to skip confirmation.");
  }
  std::cout << "Are you sure you want to remove '" << name << "'? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  const std::string lowered = lowercased(answer);
  return lowered == "y" || lowered == "yes";
}

asio::awaitable<void> removeInstance(RemoveOptions options) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(options.instance);
  const auto& [client, instance] = resolved;
  if (!options.force && !confirmRemoval(instance.name)) {
    printLine("Aborted.");
    co_return;
  }
  writeProgress("Removing", instance.name, json);
  // Every state other than stopped gets a stop first; if that throws, the removal is not
  // attempted.
  if (instance.state != InstanceState::stopped) co_await client->stopInstance(instance.id);
  // The flag is inverted here: with --keep-data the second argument is false, without it true.
  co_await client->removeInstance(instance.id, !options.keepData);
  printLine(json ? "{\"removed\": \"" + instance.id + "\"}" : " done");
}

}  // namespace

void addRemoveCommand(CommandTree& tree, CLI::App& app) {
  auto options = std::make_shared<RemoveOptions>();
  auto& command =
      tree.addCommand(app, "remove", "Remove an app instance.", [options] { return removeInstance(*options); });
  addAlias(command, "rm");
  addOption(command, "instance", options->instance, "Instance name or ID.").required();
  addFlag(command, "--force", options->force, "Skip confirmation prompt.");
  addFlag(command, "--keep-data", options->keepData, "Preserve instance data (volumes).");
}

}  // namespace mirn::cli
