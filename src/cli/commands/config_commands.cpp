/*
 * Lists, sets and removes the registry mirrors for image pulls and hangs those commands under a
 * `config mirror` group of the system command. The handlers call RegistryMirror's static functions
 * and make no engine client here. Option values parse into shared storage that the handler lambdas
 * hold too, so a handler sees the parsed values when it runs.
 */
#include <algorithm>
#include <memory>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/output.h"
#include "cli/text_table.h"
#include "logic/registry_mirror.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

// Domains in code-point order (the map's byte order), the first column at
// least 12 characters and 2 wider than the longest domain.
asio::awaitable<void> listMirrors() {
  const auto mirrors = RegistryMirror::all();
  if (mirrors.empty()) {
    printLine("No registry mirrors configured.");
    co_return;
  }
  std::size_t width = 12;
  // Counted in graphemes, not bytes, to match what the eye sees in a column. A domain of 7
  // characters asks for 9 and leaves the 12; one of 20 widens the column to 22.
  for (const auto& entry : mirrors) width = std::max(width, graphemeCount(entry.first) + 2);
  printLine(padRight("REGISTRY", width) + "MIRROR");
  for (const auto& [registry, mirror] : mirrors) printLine(padRight(registry, width) + mirror);
}

// Pulls reach a mirror over HTTP or HTTPS only, and the scheme tells which.
void checkMirror(const std::string& registry, const std::string& mirror) {
  if (registry.empty()) throw UsageError("Registry domain cannot be empty.");
  if (mirror.empty()) throw UsageError("Mirror URL cannot be empty.");
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (mirror.starts_with(scheme) && mirror.size() > scheme.size()) return;
  }
  throw UsageError("Invalid mirror URL '" + mirror + "'. Expected an http:// or https:// URL (e.g. http://localhost:5000).");
}

// Takes its strings by value, so the coroutine frame owns them. The check comes first: a refused
// pair throws before anything is stored.
asio::awaitable<void> setMirror(std::string registry, std::string mirror) {
  checkMirror(registry, mirror);
  RegistryMirror::set(registry, mirror);
  printLine("Mirror set: " + registry + " \u2192 " + mirror);
  co_return;
}

// Makes no check of its own, unlike setMirror; the message follows whenever remove returns without
// throwing.
asio::awaitable<void> removeMirror(std::string registry) {
  RegistryMirror::remove(registry);
  printLine("Mirror removed: " + registry);
  co_return;
}

}  // namespace

void addConfigCommands(CommandTree& tree, CLI::App& system) {
  auto& config = tree.addGroup(system, "config", "Manage machine-wide Mirn configuration.");
  auto& mirror = tree.addGroup(config, "mirror", "Manage registry mirrors for image pulls.", "list");

  addAlias(tree.addCommand(mirror, "list", "List all configured registry mirrors.", listMirrors), "ls");

  // First is the registry, second the mirror. The options below write into this pair by reference,
  // and the lambda's copy of the pointer keeps it alive after this function returns.
  auto entry = std::make_shared<std::pair<std::string, std::string>>();
  auto& set = tree.addCommand(mirror, "set", "Set a mirror for a registry domain.",
                              [entry] { return setMirror(entry->first, entry->second); });
  addOption(set, "registry", entry->first, "Registry domain (e.g. docker.io, ghcr.io).").required();
  addOption(set, "mirror", entry->second, "Mirror URL including scheme (e.g. http://localhost:5000).").required();

  auto removed = std::make_shared<std::string>();
  auto& remove = tree.addCommand(mirror, "remove", "Remove a mirror for a registry domain.",
                                 [removed] { return removeMirror(*removed); });
  addAlias(remove, "rm");
  addOption(remove, "registry", *removed, "Registry domain to remove the mirror for.").required();
}

}  // namespace mirn::cli
