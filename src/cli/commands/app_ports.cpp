/*
 * Adds the ports group, whose list, set and reset commands work on the port configuration the
 * engine holds for one instance. Each command resolves the instance and fetches its full port
 * list. Set and reset then edit entries in that local list and hand all of it to sendPorts, which
 * stores it and passes the engine's answer to finishOverrideChange. The parser's values reach the
 * handlers through shared argument objects that are read when a command runs, not when it is
 * registered.
 */
#include <algorithm>
#include <memory>
#include <optional>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/commands/override_commands.h"
#include "cli/engine_connection.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/port_mapping.h"
#include "cli/printers/override_printers.h"
#include "logic/engine_client.h"
#include "logic/text_join.h"

namespace mirn::cli {

namespace {

// Checked before any connection.
PortMapping parsePortMapping(const std::string& mapping) {
  const auto parsed = readPortMapping(mapping);
  // Text that cannot be read as a mapping is a format error. Only the host port gets a range
  // check, as the container port must match one of the instance's own ports later.
  if (!parsed) throw invalidPortFormat(mapping);
  if (!isHostPortInRange(parsed->hostPort)) throw hostPortOutOfRange(parsed->hostPort);
  return *parsed;
}

// The whole list goes back as read, so the engine's answer is the instance's
// full port configuration.
asio::awaitable<void> sendPorts(std::shared_ptr<EngineClient> client, const AppInstance& instance,
                                std::vector<ResolvedPort> ports, bool restart) {
  // The list is moved away here, so the output below is built from result.ports, which is what the
  // engine reports back.
  const auto result = co_await client->setPortConfiguration(instance.id, std::move(ports));
  co_await finishOverrideChange(kPortOverrides, result.restartRequired, restart, client, instance,
                                formatPortTable(result.ports, instance.name), formatPortJSON(result.ports));
}

// Clears the host port and the override flag but keeps the fields that tell which port the entry
// stands for. The values are positional and must follow the member order of ResolvedPort.
ResolvedPort withoutOverride(const ResolvedPort& port) {
  return {port.containerName, port.containerPort, std::nullopt, port.protocol_, port.description, false};
}

asio::awaitable<void> listPorts(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  // Both names refer to parts of resolved, which lives in the coroutine frame and so outlasts the
  // awaits below.
  const auto& [client, instance] = resolved;
  const auto ports = co_await client->getPortConfiguration(instance.id);
  printLine(json ? formatPortJSON(ports) : formatPortTable(ports, instance.name));
}

asio::awaitable<void> setPort(std::string identifier, std::string mapping, bool restart) {
  const auto parsed = parsePortMapping(mapping);
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto ports = co_await client->getPortConfiguration(instance.id);
  // Matched by container port alone, and the first match wins: 80:9090 gives the first entry with
  // container port 80 the host port 9090 and sets its override flag. The other entries go back
  // unchanged.
  const auto chosen = std::find_if(ports.begin(), ports.end(),
                                   [&](const ResolvedPort& port) { return port.containerPort == parsed.containerPort; });
  if (chosen == ports.end()) {
    std::vector<std::string> available;
    for (const auto& port : ports) available.push_back(std::to_string(port.containerPort));
    throw UsageError("No port " + std::to_string(parsed.containerPort) + " found. Available: " +
                     joined(available, ", "));
  }
  *chosen = {chosen->containerName, chosen->containerPort, parsed.hostPort, chosen->protocol_, chosen->description, true};
  co_await sendPorts(client, instance, std::move(ports), restart);
}

asio::awaitable<void> resetPorts(std::string identifier, std::optional<std::int64_t> containerPort, bool restart) {
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto ports = co_await client->getPortConfiguration(instance.id);
  // No container port means every entry is reset. A port that is not in the list throws before
  // anything is sent.
  if (containerPort) {
    const auto chosen = std::find_if(ports.begin(), ports.end(),
                                     [&](const ResolvedPort& port) { return port.containerPort == *containerPort; });
    if (chosen == ports.end()) {
      throw UsageError("No port " + std::to_string(*containerPort) + " found for this instance.");
    }
    *chosen = withoutOverride(*chosen);
  } else {
    for (auto& port : ports) port = withoutOverride(port);
  }
  co_await sendPorts(client, instance, std::move(ports), restart);
}

}  // namespace

void addPortsCommands(CommandTree& tree, CLI::App& app) {
  auto& ports = tree.addGroup(app, "ports", "View and manage port configuration for an app instance.", "list");

  auto listed = std::make_shared<std::string>();
  auto& list = tree.addCommand(ports, "list", "Show the effective port configuration for an instance.",
                               [listed] { return listPorts(*listed); });
  addAlias(list, "ls");
  addInstanceArgument(list, *listed);

  struct SetArguments {
    std::string instance;
    std::string mapping;
    bool restart = false;
  };
  auto set = std::make_shared<SetArguments>();
  auto& setCommand = tree.addCommand(ports, "set", "Set a port override for an instance.",
                                     [set] { return setPort(set->instance, set->mapping, set->restart); });
  addInstanceArgument(setCommand, set->instance);
  addOption(setCommand, "mapping", set->mapping, "Port mapping as containerPort:hostPort (e.g. 80:9090).").required();
  addRestartFlag(setCommand, set->restart);

  struct ResetArguments {
    std::string instance;
    std::int64_t containerPort = 0;
    // Set once the command exists, since adding the option needs the command. The handler
    // dereferences it unchecked, so it must be filled before any command runs.
    std::optional<CommandOption> containerPortOption;
    bool restart = false;
  };
  auto reset = std::make_shared<ResetArguments>();
  auto& resetCommand = tree.addCommand(ports, "reset", "Reset port overrides to template defaults.", [reset] {
    // Asks whether the option was given instead of testing the value, so a typed 0 is looked up as
    // port 0 and does not turn into a reset of all ports.
    const auto port = reset->containerPortOption->given() ? std::optional(reset->containerPort) : std::nullopt;
    return resetPorts(reset->instance, port, reset->restart);
  });
  addInstanceArgument(resetCommand, reset->instance);
  reset->containerPortOption =
      addOption(resetCommand, "container-port", reset->containerPort, "Container port to reset (omit to reset all).");
  addRestartFlag(resetCommand, reset->restart);
}

}  // namespace mirn::cli
