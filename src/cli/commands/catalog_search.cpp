/*
 * Adds the catalog command that searches the templates. All manifests are fetched first and the
 * search runs locally in an AppCatalog, whose matches go to the same printer call as the plain
 * list.
 */
#include <memory>

#include "cli/catalog_client.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/printers/template_printers.h"
#include "models/app_catalog.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> searchTemplates(std::string query, bool quiet) {
  const bool json = GlobalCLIOptions::current().json();
  const auto client = catalogClient();
  auto manifests = co_await client->allManifests();
  // Takes over the fetched manifests, so that vector must not be used after this line.
  const AppCatalog catalog{std::move(manifests)};
  printLine(formatTemplateList(catalog.search(query), json, quiet));
}

}  // namespace

void addCatalogSearchCommand(CommandTree& tree, CLI::App& catalog) {
  auto query = std::make_shared<std::string>();
  auto quiet = std::make_shared<bool>(false);
  auto& command = tree.addCommand(catalog, "search", "Search available app templates.",
                                  [query, quiet] { return searchTemplates(*query, *quiet); });
  addOption(command, "query", *query, "Search query.").required();
  addFlag(command, "-q,--quiet", *quiet, "Only display template IDs.");
}

}  // namespace mirn::cli
