/*
 * Stops one app instance: resolve the name, refuse one that is already stopped, then ask the
 * engine and print the result. States other than stopped all go on to the engine, and the refusal
 * comes before any progress text.
 */
#include <memory>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "cli/printers/instance_printers.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> stopInstance(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  if (instance.state == InstanceState::stopped) throw CLIError::instanceAlreadyStopped(instance.name);
  writeProgress("Stopping", instance.name, json);
  const auto stopped = co_await client->stopInstance(instance.id);
  // JSON shows the instance as the stop returned it, not as it was resolved; the table form only
  // ends the progress line begun above.
  printLine(json ? formatInstanceJSON(stopped) : " done");
}

}  // namespace

void addStopCommand(CommandTree& tree, CLI::App& app) {
  auto identifier = std::make_shared<std::string>();
  auto& command =
      tree.addCommand(app, "stop", "Stop an app instance.", [identifier] { return stopInstance(*identifier); });
  addOption(command, "instance", *identifier, "Instance name or ID.").required();
}

}  // namespace mirn::cli
