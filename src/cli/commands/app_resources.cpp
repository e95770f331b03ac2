/*
 * Adds the resources group, whose list, set and reset commands work on the memory limits of an
 * instance's containers. The commands resolve the instance and fetch all its limits; set and reset
 * then change entries in that local list and send the whole list back through sendLimits. That
 * helper passes the engine's answer, as table and as JSON, to finishOverrideChange along with the
 * restart choice. Errors in the user's input are thrown before sendLimits is reached, so they
 * leave the stored limits as they were.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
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
#include "cli/printers/override_printers.h"
#include "logic/engine_client.h"
#include "logic/text_join.h"

namespace mirn::cli {

namespace {

using Limits = std::vector<ResolvedResourceLimits>;

// The lowest limit accepted. The message in setLimit spells the number out, so the two must change
// together.
constexpr std::int64_t kMinimumMemoryMB = 128;
// The engine keeps a limit in a signed 32-bit field: a larger value would be
// stored as this one.
constexpr std::int64_t kMaximumMemoryMB = std::numeric_limits<std::int32_t>::max();

// Returns the first entry with exactly this name, or limits.end(). The iterator points into the
// caller's list, which is how the callers change an entry in place.
Limits::iterator findContainer(Limits& limits, const std::string& container) {
  return std::find_if(limits.begin(), limits.end(),
                      [&](const ResolvedResourceLimits& entry) { return entry.containerName == container; });
}

// The template default goes in twice, as the limit in force and as the default itself. An entry
// with 1024 over a default of 512 becomes 512, 512 and no override.
ResolvedResourceLimits reset(const ResolvedResourceLimits& entry) {
  return {entry.containerName, entry.templateDefaultMemoryMB, entry.templateDefaultMemoryMB, false};
}

asio::awaitable<void> sendLimits(std::shared_ptr<EngineClient> client, const AppInstance& instance, Limits limits,
                                 bool restart) {
  // The list is moved away here, so the output below can only come from result.resources.
  const auto result = co_await client->setResourceConfiguration(instance.id, std::move(limits));
  co_await finishOverrideChange(kResourceOverrides, result.restartRequired, restart, client, instance,
                                formatResourceTable(result.resources, instance.name),
                                formatResourceJSON(result.resources));
}

asio::awaitable<void> listLimits(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  const auto limits = co_await client->getResourceConfiguration(instance.id);
  printLine(json ? formatResourceJSON(limits) : formatResourceTable(limits, instance.name));
}

// Without a container the first in the engine's list is changed.
asio::awaitable<void> setLimit(std::string identifier, std::int64_t memoryMB, std::optional<std::string> container,
                               bool restart) {
  // Both bounds are inclusive: 128 and 2147483647 pass, 127 and 2147483648 are refused. The checks
  // come before the instance is resolved, so a bad number is reported first, whatever the
  // identifier.
  if (memoryMB < kMinimumMemoryMB) throw UsageError("Memory limit must be at least 128 MB.");
  if (memoryMB > kMaximumMemoryMB) throw UsageError("Memory limit must be at most 2147483647 MB.");
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto limits = co_await client->getResourceConfiguration(instance.id);
  // Must come before the lookup: value_or evaluates its argument even when a container was named,
  // so front() is called either way, and on an empty list that is undefined.
  if (limits.empty()) throw UsageError("No containers found for this instance.");
  const auto chosen = findContainer(limits, container.value_or(limits.front().containerName));
  if (chosen == limits.end()) {
    std::vector<std::string> names;
    for (const auto& entry : limits) names.push_back(entry.containerName);
    // The container was named if this point is reached, because the fallback name is taken from
    // the list and is found there. That makes the dereference valid.
    throw UsageError("No container '" + *container + "' found. Available: " + joined(names, ", "));
  }
  *chosen = {chosen->containerName, memoryMB, chosen->templateDefaultMemoryMB, true};
  co_await sendLimits(client, instance, std::move(limits), restart);
}

asio::awaitable<void> resetLimits(std::string identifier, std::optional<std::string> container, bool restart) {
  const auto resolved = co_await resolveInstance(identifier);
  const auto& [client, instance] = resolved;
  auto limits = co_await client->getResourceConfiguration(instance.id);
  // A named container resets one entry, and an unknown name throws before anything is sent.
  // Without a name all entries are reset, including those that had no override.
  if (container) {
    const auto chosen = findContainer(limits, *container);
    if (chosen == limits.end()) throw UsageError("No container '" + *container + "' found for this instance.");
    *chosen = reset(*chosen);
  } else {
    for (auto& entry : limits) entry = reset(entry);
  }
  co_await sendLimits(client, instance, std::move(limits), restart);
}

}  // namespace

void addResourcesCommands(CommandTree& tree, CLI::App& app) {
  auto& resources =
      tree.addGroup(app, "resources", "View and manage resource limits (memory) for an app instance.", "list");

  auto listed = std::make_shared<std::string>();
  auto& list = tree.addCommand(resources, "list", "Show the effective resource limits for an instance.",
                               [listed] { return listLimits(*listed); });
  addAlias(list, "ls");
  addInstanceArgument(list, *listed);

  struct SetArguments {
    std::string instance;
    // The option is required, so this 0 is only a starting value; a typed 0 fails the minimum
    // check in setLimit.
    std::int64_t memoryMB = 0;
    // Empty unless the option is given, which setLimit takes as the first container. In
    // ResetArguments below, empty means all containers.
    std::optional<std::string> container;
    bool restart = false;
  };
  auto set = std::make_shared<SetArguments>();
  auto& setCommand =
      tree.addCommand(resources, "set", "Set a memory limit override for an instance.",
                      [set] { return setLimit(set->instance, set->memoryMB, set->container, set->restart); });
  addInstanceArgument(setCommand, set->instance);
  addOption(setCommand, "memory-mb", set->memoryMB, "Memory limit in megabytes (e.g. 1024).").required();
  addOption(setCommand, "-c,--container", set->container, "Container name (defaults to first container).");
  addRestartFlag(setCommand, set->restart);

  struct ResetArguments {
    std::string instance;
    std::optional<std::string> container;
    bool restart = false;
  };
  // Within this function the name hides the reset helper above, which therefore cannot be called
  // from here.
  auto reset = std::make_shared<ResetArguments>();
  auto& resetCommand =
      tree.addCommand(resources, "reset", "Reset resource limit overrides to template defaults.",
                      [reset] { return resetLimits(reset->instance, reset->container, reset->restart); });
  addInstanceArgument(resetCommand, reset->instance);
  addOption(resetCommand, "-c,--container", reset->container, "Container name (omit to reset all).");
  addRestartFlag(resetCommand, reset->restart);
}

}  // namespace mirn::cli
