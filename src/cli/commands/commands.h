// Each function adds one command (or one group with its members) to a group
// of the tree; command_tree.cpp lists them in help order.
#pragma once

namespace CLI {
class App;
}

namespace mirn::cli {

class CommandTree;

// app
void addListCommand(CommandTree& tree, CLI::App& app);
void addInfoCommands(CommandTree& tree, CLI::App& app);
void addPsCommand(CommandTree& tree, CLI::App& app);
void addStartCommand(CommandTree& tree, CLI::App& app);
void addStopCommand(CommandTree& tree, CLI::App& app);
void addRestartCommand(CommandTree& tree, CLI::App& app);
void addRemoveCommand(CommandTree& tree, CLI::App& app);
void addLogsCommand(CommandTree& tree, CLI::App& app);
void addExecCommand(CommandTree& tree, CLI::App& app);
void addShellCommand(CommandTree& tree, CLI::App& app);
void addPortsCommands(CommandTree& tree, CLI::App& app);
void addEnvCommands(CommandTree& tree, CLI::App& app);
void addResourcesCommands(CommandTree& tree, CLI::App& app);

// catalog
void addCatalogListCommand(CommandTree& tree, CLI::App& catalog);
void addCatalogSearchCommand(CommandTree& tree, CLI::App& catalog);
void addCatalogInfoCommand(CommandTree& tree, CLI::App& catalog);
void addCatalogInstallCommand(CommandTree& tree, CLI::App& catalog);

// root
void addCompletionsCommand(CommandTree& tree, CLI::App& root);

// system
void addCliCommands(CommandTree& tree, CLI::App& system);
void addNetworkCheckCommand(CommandTree& tree, CLI::App& system);
void addConfigCommands(CommandTree& tree, CLI::App& system);

}  // namespace mirn::cli
