/*
 * Restarts one app instance as a stop followed by a start over the same client. Each step is
 * awaited before the next, and an exception from one ends the command, so when the start fails the
 * earlier stop is not undone.
 */
#include <memory>

#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/commands/start_result.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

// Never refuses: a stopped instance is only started, any other is stopped
// first.
asio::awaitable<void> restartInstance(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  writeProgress("Restarting", instance.name, json);
  if (instance.state != InstanceState::stopped) co_await client->stopInstance(instance.id);
  const auto started = co_await client->startInstance(instance.id);
  // Prints the instance as the start returned it; the one resolved above still holds the state
  // from before the restart.
  printStartResult(started, json);
}

}  // namespace

void addRestartCommand(CommandTree& tree, CLI::App& app) {
  auto identifier = std::make_shared<std::string>();
  auto& command = tree.addCommand(app, "restart", "Restart an app instance.",
                                  [identifier] { return restartInstance(*identifier); });
  addOption(command, "instance", *identifier, "Instance name or ID.").required();
}

}  // namespace mirn::cli
