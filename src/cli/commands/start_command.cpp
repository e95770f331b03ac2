/*
 * Starts one app instance: resolve the name, refuse when it already runs in full, ask the engine,
 * and print the instance it returns. The refusal comes before the progress text, so that text is
 * written only when a start is really attempted.
 */
#include <memory>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/commands/start_result.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> startInstance(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  // One whose containers ended in part runs only in part: the start brings it back.
  if (instance.state == InstanceState::running && !instance.hasEndedContainer()) {
    throw CLIError::instanceAlreadyRunning(instance.name);
  }
  writeProgress("Starting", instance.name, json);
  const auto started = co_await client->startInstance(instance.id);
  printStartResult(started, json);
}

}  // namespace

void addStartCommand(CommandTree& tree, CLI::App& app) {
  auto identifier = std::make_shared<std::string>();
  auto& command =
      tree.addCommand(app, "start", "Start an app instance.", [identifier] { return startInstance(*identifier); });
  addOption(command, "instance", *identifier, "Instance name or ID.").required();
}

}  // namespace mirn::cli
