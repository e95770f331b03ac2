/*
 * Holds the parts shared by commands that change an instance: the instance argument, the restart
 * flag, and the last step, which packs the outcome and passes it with a restart action to
 * completeOverrideChange.
 */
#include "cli/command_options.h"
#include "cli/commands/override_commands.h"

#include <iostream>

#include "cli/global_options.h"
#include "logic/engine_client.h"

namespace mirn::cli {

void addInstanceArgument(CLI::App& command, std::string& identifier) {
  addOption(command, "instance", identifier, "Instance name or ID.").required();
}

void addRestartFlag(CLI::App& command, bool& restart) {
  addFlag(command, "-r,--restart", restart, "Automatically restart the instance if it is running.");
}

asio::awaitable<void> finishOverrideChange(OverrideKind kind, bool restartRequired, bool restart,
                                           std::shared_ptr<EngineClient> client, const AppInstance& instance,
                                           std::string table, std::string json) {
  const bool jsonOutput = GlobalCLIOptions::current().json();
  OverrideChange change{kind, restartRequired, restart, jsonOutput, instance.name,
                        jsonOutput ? std::move(json) : std::move(table)};
  // Owns copies of the client and the id, so it does not depend on `instance` staying alive. The
  // start waits for the stop to finish, and a stop that throws leaves the start undone.
  std::function<asio::awaitable<void>()> stopThenStart = [client, id = instance.id]() -> asio::awaitable<void> {
    co_await client->stopInstance(id);
    co_await client->startInstance(id);
  };
  co_await completeOverrideChange(std::move(change), std::move(stopThenStart), std::cout);
}

}  // namespace mirn::cli
