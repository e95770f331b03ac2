/*
 * Adds the catalog command that installs a template as a new instance. It loads the manifest and
 * its compose data from the catalog, then settles ports and variable values against that data.
 * Only then does it connect to the engine, start the install and follow the stream of updates
 * until it ends. A failed or cancelled update leaves by exception; a completed one supplies the
 * instance that is printed last.
 */
#include <iostream>
#include <memory>
#include <optional>

#include "cli/catalog_client.h"
#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/catalog_template.h"
#include "cli/commands/commands.h"
#include "cli/commands/install_ports.h"
#include "cli/commands/install_progress.h"
#include "cli/commands/install_variables.h"
#include "cli/engine_connection.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/printers/instance_printers.h"
#include "logic/engine_client.h"
#include "platform/uuid.h"

namespace mirn::cli {

namespace {

// Filled by the parser through a shared pointer, then copied whole into the install coroutine,
// which works on its own copy.
struct InstallArguments {
  std::optional<std::string> templateId;
  std::optional<std::string> name;
  std::vector<std::string> ports;
  bool randomPort = false;
  std::vector<std::string> vars;
  bool noStart = false;
};

// Nothing reaches the engine before the install call, so every failure up to
// it leaves no instance behind.
asio::awaitable<void> install(InstallArguments arguments) {
  const auto& options = GlobalCLIOptions::current();
  const bool json = options.json();
  // The template id is optional for the parser so that value lists of -p and
  // --var run up to the next option; a missing one is the usual usage error.
  if (!arguments.templateId) throw UsageError("template-id is required");
  const std::string& templateId = *arguments.templateId;

  const auto manifest = co_await requireManifest(templateId);
  // The manifest's name is used only when no name was given.
  const std::string name = arguments.name.value_or(manifest.name);
  const auto catalog = catalogClient();
  // Asks for the version the manifest carries, the same one passed to installInstance, so ports
  // and variables are worked out for the version that gets installed.
  const auto compose = co_await catalog->compose(templateId, manifest.version);

  PortOverrides ports;
  if (arguments.randomPort) {
    // The two ways of choosing ports exclude each other, so mixing them is an error and neither
    // silently wins.
    if (!arguments.ports.empty()) throw UsageError("Cannot use --random-port together with --port overrides.");
    ports = PortAllocator::allocateFreePorts(randomPortRequest(compose));
  } else {
    ports = parsePortOverrides(arguments.ports, compose);
  }

  // With JSON output standard output carries the result alone.
  std::ostream& prompts = json ? std::cerr : std::cout;
  const auto values = collectVariableValues(compose, arguments.vars, json, prompts, standardInputAnswers(prompts));

  if (!json) {
    printLine("Installing " + templateId + " as \"" + name + "\"...");
    if (arguments.randomPort) {
      for (const auto& [key, port] : ports) printLine("  Assigned " + key + " -> " + std::to_string(port));
    }
  }

  // Connects only after the variable values are collected, so no engine connection is held open
  // while the user answers prompts.
  const auto client = co_await makeEngineClient(options.socket);
  auto stream = client->installInstance(manifest.id, manifest.version, name, Uuid::random(), ports, {}, values,
                                        !arguments.noStart);
  std::optional<AppInstance> installed;
  // Runs until the stream yields an empty update. A completed update does not end the loop; it
  // only records the instance, and later updates are still read.
  while (const auto update = co_await stream.next()) {
    if (update->phase == InstallPhase::failed) throw InstallError::installFailed(update->message);
    if (update->phase == InstallPhase::cancelling) {
      // No instance was installed: a failure, though not the engine's.
      if (json) {
        std::cerr << "Installation cancelled.\n";
      } else {
        printLine("\nInstallation cancelled.");
      }
      // The message is already out, so the exception carries just the exit code.
      throw ExitRequest{1};
    }
    if (update->phase == InstallPhase::completed) installed = update->instance;
    if (!json) {
      // Some updates have no line to show and are passed over.
      if (const auto line = progressLine(*update)) printLine(*line);
    }
  }
  // Reached with nothing recorded when the stream closes without a completed update, which counts
  // as a failure and not as a quiet success.
  if (!installed) throw InstallError::installFailed("Install stream ended without completion");
  if (json) {
    printLine(formatInstanceJSON(*installed));
  } else {
    std::cout << formatInstallResult(*installed, name) << std::flush;
  }
}

}  // namespace

void addCatalogInstallCommand(CommandTree& tree, CLI::App& catalog) {
  auto arguments = std::make_shared<InstallArguments>();
  auto& command = tree.addCommand(catalog, "install", "Install an app from the catalog.",
                                  [arguments] { return install(*arguments); });
  addOption(command, "template-id", arguments->templateId, "Template ID to install (e.g. whoami, paperless-ngx).");
  addOption(command, "--name", arguments->name, "Custom name for the instance.");
  addOption(command, "-p,--port", arguments->ports, "Port override as containerPort:hostPort (can be repeated).");
  addFlag(command, "--random-port", arguments->randomPort, "Use randomly assigned free ports for all exposed ports.");
  addOption(command, "--var", arguments->vars, "Variable value as NAME=VALUE (can be repeated).");
  addFlag(command, "--no-start", arguments->noStart, "Create the instance without starting it.");
}

}  // namespace mirn::cli
