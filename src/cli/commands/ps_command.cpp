/*
 * Registers the `ps` command and runs it: the parsed flags travel into a coroutine that connects
 * to the engine, fetches the instances and prints them as one formatted text. The request is the
 * same with or without flags; what to show is left to the formatter.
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

struct PsOptions {
  bool quiet = false;
  bool all = false;
};

asio::awaitable<void> listContainers(PsOptions flags) {
  const auto& options = GlobalCLIOptions::current();
  const auto client = co_await makeEngineClient(options.socket);
  const auto instances = co_await client->listInstances();
  printLine(formatContainerList(instances, options.json(), flags.quiet, flags.all));
}

}  // namespace

void addPsCommand(CommandTree& tree, CLI::App& app) {
  // Held by the callback as well, so the flags outlive this function; the callback copies them
  // when it is called.
  auto flags = std::make_shared<PsOptions>();
  auto& command = tree.addCommand(app, "ps", "Show running containers across all instances.",
                                  [flags] { return listContainers(*flags); });
  addFlag(command, "-q,--quiet", flags->quiet, "Only display instance/container identifiers.");
  addFlag(command, "-a,--all", flags->all, "Show all containers, including stopped.");
}

}  // namespace mirn::cli
