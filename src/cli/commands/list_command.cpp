/*
 * Fetches the engine's instances over a new client and prints them as one text. The json and quiet
 * choices both go to the formatter, which settles the layout.
 */
#include <memory>

#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "cli/printers/instance_printers.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> listInstances(bool quiet) {
  const auto& options = GlobalCLIOptions::current();
  const auto client = co_await makeEngineClient(options.socket);
  const auto instances = co_await client->listInstances();
  printLine(formatInstanceList(instances, options.json(), quiet));
}

}  // namespace

void addListCommand(CommandTree& tree, CLI::App& app) {
  // Stays false when the flag is absent. It is shared because the flag writes to it and the
  // handler reads it after this function has returned.
  auto quiet = std::make_shared<bool>(false);
  auto& command = tree.addCommand(app, "list", "List all app instances.", [quiet] { return listInstances(*quiet); });
  addAlias(command, "ls");
  addFlag(command, "-q,--quiet", *quiet, "Only display instance IDs.");
}

}  // namespace mirn::cli
