/*
 * Shows one app instance in detail, and lists, dismisses or restores its notices. Each handler
 * resolves the identifier to an engine client and an instance, fetches or changes what it needs
 * through the engine or the catalog, and prints a single text, as JSON or for reading, by the
 * global json option. The identifiers come from shared storage that the options fill and the
 * handler lambdas keep alive.
 */
#include <memory>
#include <optional>

#include "cli/catalog_client.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/commands/override_commands.h"
#include "cli/engine_connection.h"
#include "cli/output.h"
#include "cli/printers/instance_printers.h"
#include "cli/printers/notice_printers.h"
#include "logic/engine_client.h"

namespace mirn::cli {

namespace {

// A manifest lookup that fails only leaves out what needs the manifest.
asio::awaitable<std::optional<AppManifest>> manifestOrNothing(std::string templateId) {
  // The co_await has to stand inside the try: the lookup's exceptions surface there, not where the
  // awaitable is made. Making the client is covered too.
  try {
    const auto client = catalogClient();
    co_return co_await client->manifest(std::move(templateId));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> showInstance(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto resolved = co_await resolveInstance(identifier);
  // A reference into `resolved`, which must therefore stay in scope until the text is printed.
  const auto& instance = resolved.second;
  // Waits for the catalog before printing anything; without a manifest both formats still get the
  // instance and an empty optional.
  const auto manifest = co_await manifestOrNothing(instance.templateId);
  printLine(json ? instanceDetailDictionary(instance, manifest) : formatInstanceDetail(instance, manifest));
}

// Here, unlike in showInstance, a catalog failure ends the command, since the notices themselves
// come from the catalog's compose document.
asio::awaitable<void> listNotices(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto matched = co_await resolveInstance(identifier);
  const auto& [client, instance] = matched;
  const auto catalog = catalogClient();
  // The catalog answers with the template's newest document for any version.
  const auto compose = co_await catalog->compose(instance.templateId, "");
  // The notices belong to the template but the environment to this one instance, so each notice is
  // resolved against it before printing. Dismissed ones stay in the list; their ids go to the
  // printer separately.
  const auto environment = co_await client->getEnvConfiguration(instance.id);
  std::vector<AppNotice> notices;
  for (const auto& notice : compose.notices()) notices.push_back(notice.resolvingSourceFields(environment));
  printLine(json ? formatNoticeListJSON(notices, instance.dismissedNoticeIds)
                 : formatNoticeList(notices, instance.dismissedNoticeIds, instance.name));
}

// The notice id is passed on unchecked: the engine records any id.
asio::awaitable<void> dismissNotice(std::string identifier, std::string noticeId) {
  const bool json = GlobalCLIOptions::current().json();
  const auto matched = co_await resolveInstance(identifier);
  const auto& [client, instance] = matched;
  // The engine answers with the instance after the change. That one is printed, because the
  // instance resolved above still holds the earlier state.
  const auto updated = co_await client->dismissNotice(instance.id, noticeId);
  printLine(json ? formatInstanceJSON(updated) : "Dismissed notice '" + noticeId + "' for " + updated.name + ".");
}

// Works like dismissNotice but names no notice: one call covers all of the instance's notices, and
// the answer is again the updated instance.
asio::awaitable<void> restoreNotices(std::string identifier) {
  const bool json = GlobalCLIOptions::current().json();
  const auto matched = co_await resolveInstance(identifier);
  const auto& [client, instance] = matched;
  const auto updated = co_await client->restoreAllNotices(instance.id);
  printLine(json ? formatInstanceJSON(updated) : "Restored all notices for " + updated.name + ".");
}

}  // namespace

void addInfoCommands(CommandTree& tree, CLI::App& app) {
  auto& info = tree.addGroup(app, "info", "Show detailed information about an app instance.", "show");

  // Every command below has storage of its own, so parsing one never writes into another's values.
  auto shown = std::make_shared<std::string>();
  addInstanceArgument(tree.addCommand(info, "show", "Show detailed information about an app instance.",
                                      [shown] { return showInstance(*shown); }),
                      *shown);

  auto& notices = tree.addGroup(info, "notices", "View and manage notices for an app instance.", "list");
  auto listed = std::make_shared<std::string>();
  auto& list = tree.addCommand(notices, "list", "List all notices for an app instance.",
                               [listed] { return listNotices(*listed); });
  addAlias(list, "ls");
  addInstanceArgument(list, *listed);

  // First is the instance, second the notice id. Positional arguments fill in the order they are
  // added, so the instance argument must be added before the notice id.
  auto dismissed = std::make_shared<std::pair<std::string, std::string>>();
  auto& dismiss = tree.addCommand(notices, "dismiss", "Dismiss a notice for an app instance.",
                                  [dismissed] { return dismissNotice(dismissed->first, dismissed->second); });
  addInstanceArgument(dismiss, dismissed->first);
  addOption(dismiss, "notice-id", dismissed->second, "Notice ID to dismiss.").required();

  auto restored = std::make_shared<std::string>();
  addInstanceArgument(tree.addCommand(notices, "restore", "Restore all dismissed notices for an app instance.",
                                      [restored] { return restoreNotices(*restored); }),
                      *restored);
}

}  // namespace mirn::cli
