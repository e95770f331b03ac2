/*
 * Lists, sets and resets the environment variables of an app instance. Each command resolves the
 * instance and reads its full variable list from the engine. Listing filters and prints that list;
 * setting and resetting change entries in the local copy, and sendVariables then sends the whole
 * list back and lets finishOverrideChange complete the command with the engine's answer.
 * addEnvCommands ties each command to a struct of arguments that the parser fills and the
 * coroutine's closure reads.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/commands/override_commands.h"
#include "cli/engine_connection.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/printers/override_printers.h"
#include "logic/engine_client.h"
#include "logic/text_join.h"

namespace mirn::cli {

namespace {

using Variables = std::vector<ResolvedEnvironmentVariable>;

// A NAME=VALUE word taken apart. The name has at least one character; the value may be empty.
struct Assignment {
  std::string name;
  std::string value;
};

// Checked before any connection; nothing is trimmed.
Assignment parseAssignment(const std::string& text) {
  // The first '=' splits, so a value may hold more of them: "A=b=c" gives name "A" and value
  // "b=c", and "A=" gives an empty value. "A" and "=b" are refused.
  const auto equals = text.find('=');
  if (equals == std::string::npos) throw UsageError("Invalid format '" + text + "'. Expected NAME=VALUE.");
  if (equals == 0) throw UsageError("Variable name cannot be empty.");
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// The instance's own value, with nothing of the template's descriptive
// fields but its default and description.
ResolvedEnvironmentVariable overridden(const ResolvedEnvironmentVariable& entry, std::string value) {
  ResolvedEnvironmentVariable changed;
  changed.containerName = entry.containerName;
  changed.name = entry.name;
  changed.value = std::move(value);
  changed.templateDefault = entry.templateDefault;
  changed.description = entry.description;
  // Set without comparing `value` with the template's default, so a value equal to the default is
  // sent as an override too.
  changed.isOverridden = true;
  return changed;
}

// Goes through overridden so that both changes keep the same fields, then clears the flag. An
// entry with value "deu" and default "eng" becomes "eng", not overridden; one without a default
// gets an empty value.
ResolvedEnvironmentVariable reset(const ResolvedEnvironmentVariable& entry) {
  auto changed = overridden(entry, entry.templateDefault.value_or(""));
  changed.isOverridden = false;
  return changed;
}

// Finds the one entry to change, or throws UsageError; it never returns end(). The iterator points
// into the caller's list and holds only while that list is not resized or moved. With TZ in
// containers `web` and `db`, no container gives an error naming "web, db", while `db` picks that
// container's entry.
Variables::iterator chooseForSet(Variables& variables, const std::string& name,
                                 const std::optional<std::string>& container) {
  std::vector<Variables::iterator> candidates;
  for (auto entry = variables.begin(); entry != variables.end(); ++entry) {
    if (entry->name == name) candidates.push_back(entry);
  }
  // A given container settles the choice before the count matters, so a name found in several
  // containers is no error here. An unknown name also ends in this message, without the list of
  // available names.
  if (container) {
    for (const auto candidate : candidates) {
      if (candidate->containerName == *container) return candidate;
    }
    throw UsageError("Variable '" + name + "' not found in container '" + *container + "'.");
  }
  if (candidates.size() > 1) {
    std::vector<std::string> containers;
    for (const auto candidate : candidates) containers.push_back(candidate->containerName);
    throw UsageError("Variable '" + name + "' exists in multiple containers: " + joined(containers, ", ") +
                     ". Use --container to specify.");
  }
  if (candidates.empty()) {
    // The set sorts the names and shows one that several containers share only once.
    std::set<std::string> names;
    for (const auto& entry : variables) names.insert(entry.name);
    throw UsageError("Variable '" + name + "' not found. Available: " +
                     joined(std::vector<std::string>(names.begin(), names.end()), ", "));
  }
  return candidates.front();
}

// `client` is held by value and so lives across the suspensions. `instance` is a reference into
// the caller's frame, so the caller has to await this call while its resolved instance is still
// alive.
asio::awaitable<void> sendVariables(std::shared_ptr<EngineClient> client, const AppInstance& instance,
                                    Variables variables, bool restart) {
  const auto result = co_await client->setEnvConfiguration(instance.id, std::move(variables));
  // The tables are made from the list the engine answered with, not from the one sent, so the user
  // sees what the engine reports after the change.
  co_await finishOverrideChange(kEnvOverrides, result.restartRequired, restart, client, instance,
                                formatEnvTable(result.variables, instance.name), formatEnvJSON(result.variables));
}

// The arguments are taken by value so that the coroutine's own frame holds them after it suspends.
asio::awaitable<void> listVariables(std::string identifier, std::optional<std::string> container) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  // Both names refer into `resolved`, which therefore has to stay a local for as long as they are
  // used.
  const auto& [client, instance] = resolved;
  auto variables = co_await client->getEnvConfiguration(instance.id);
  if (container) {
    // A container name that matches nothing leaves an empty list for the printer; it is not an
    // error.
    std::erase_if(variables, [&](const ResolvedEnvironmentVariable& entry) { return entry.containerName != *container; });
  }
  printLine(json ? formatEnvJSON(variables) : formatEnvTable(variables, instance.name));
}

asio::awaitable<void> setVariable(std::string identifier, std::string assignment, std::optional<std::string> container,
                                  bool restart) {
  const auto parsed = parseAssignment(assignment);
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto variables = co_await client->getEnvConfiguration(instance.id);
  // `chosen` points into `variables`, so the entry is replaced in place, keeping the order of the
  // list, before the list is moved away.
  const auto chosen = chooseForSet(variables, parsed.name, container);
  *chosen = overridden(*chosen, parsed.value);
  co_await sendVariables(client, instance, std::move(variables), restart);
}

// By name, the first overridden entry of that name (in that container, with
// `container`); without a name, every overridden entry, or with `container`
// every overridden entry of that container only.
asio::awaitable<void> resetVariables(std::string identifier, std::optional<std::string> name,
                                     std::optional<std::string> container, bool restart) {
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto variables = co_await client->getEnvConfiguration(instance.id);
  // Entries that still have their template value are out of scope, so a reset leaves them exactly
  // as the engine sent them.
  const auto inScope = [&](const ResolvedEnvironmentVariable& entry) {
    return entry.isOverridden && (!container || entry.containerName == *container);
  };
  if (name) {
    const auto chosen = std::find_if(variables.begin(), variables.end(), [&](const ResolvedEnvironmentVariable& entry) {
      return entry.name == *name && inScope(entry);
    });
    // One message covers a name that does not exist, one that is not overridden and one overridden
    // only in another container. Unlike setting, a name shared by several containers raises no
    // error.
    if (chosen == variables.end()) throw UsageError("Variable '" + *name + "' is not overridden.");
    *chosen = reset(*chosen);
  } else {
    // When nothing is in scope the list stays unchanged, and it is still sent.
    for (auto& entry : variables) {
      if (inScope(entry)) entry = reset(entry);
    }
  }
  co_await sendVariables(client, instance, std::move(variables), restart);
}

}  // namespace

void addEnvCommands(CommandTree& tree, CLI::App& app) {
  auto& env = tree.addGroup(app, "env", "View and manage environment variables for an app instance.", "list");

  struct ListArguments {
    std::string instance;
    std::optional<std::string> container;
  };
  // Shared because it must outlive this function: the options below bind to its fields, and the
  // closure kept in the tree holds it until the command runs.
  auto listed = std::make_shared<ListArguments>();
  auto& list = tree.addCommand(env, "list", "Show the effective environment variables for an instance.",
                               [listed] { return listVariables(listed->instance, listed->container); });
  addAlias(list, "ls");
  addInstanceArgument(list, listed->instance);
  addOption(list, "-c,--container", listed->container, "Filter by container name.");

  struct SetArguments {
    std::string instance;
    std::string assignment;
    std::optional<std::string> container;
    bool restart = false;
  };
  auto set = std::make_shared<SetArguments>();
  auto& setCommand =
      tree.addCommand(env, "set", "Set an environment variable override for an instance.",
                      [set] { return setVariable(set->instance, set->assignment, set->container, set->restart); });
  addInstanceArgument(setCommand, set->instance);
  addOption(setCommand, "assignment", set->assignment,
            "Variable assignment as NAME=VALUE (e.g. PAPERLESS_OCR_LANGUAGE=deu).")
      .required();
  // Left optional for the parser, because only the engine's list shows whether the name is
  // ambiguous; chooseForSet decides that later.
  addOption(setCommand, "-c,--container", set->container,
            "Container name (required if multiple containers have the same variable).");
  addRestartFlag(setCommand, set->restart);

  struct ResetArguments {
    std::string instance;
    std::optional<std::string> name;
    std::optional<std::string> container;
    bool restart = false;
  };
  // From here on this local hides the function `reset` above.
  auto reset = std::make_shared<ResetArguments>();
  auto& resetCommand =
      tree.addCommand(env, "reset", "Reset environment variable overrides to template defaults.", [reset] {
        return resetVariables(reset->instance, reset->name, reset->container, reset->restart);
      });
  addInstanceArgument(resetCommand, reset->instance);
  addOption(resetCommand, "name", reset->name, "Variable name to reset (omit to reset all).");
  addOption(resetCommand, "-c,--container", reset->container, "Container name.");
  addRestartFlag(resetCommand, reset->restart);
}

}  // namespace mirn::cli
