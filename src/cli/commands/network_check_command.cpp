/*
 * Asks the engine whether local network permission is granted and reports the answer both as text
 * and as the exit status.
 */
#include "cli/cli_error.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> checkNetwork() {
  const auto client = co_await makeEngineClient(GlobalCLIOptions::current().socket);
  if (co_await client->checkLocalNetwork()) {
    printLine("Local network permission: granted");
    co_return;
  }
  printLine("Local network permission: denied");
  printLine("Apps may not be accessible. Check the host's firewall rules (nftables, iptables) for the apps' ports.");
  // Thrown after both lines are printed, so a script can tell a denied permission by status 1
  // without reading the text.
  throw ExitRequest{1};
}

}  // namespace

void addNetworkCheckCommand(CommandTree& tree, CLI::App& system) {
  tree.addCommand(system, "network-check", "Check whether local network permission is granted.", checkNetwork);
}

}  // namespace mirn::cli
