/*
 * Adds the catalog command that lists templates, all of them or those of one category. The full
 * list is fetched from the catalog client and filtered here, then printed in the form the JSON and
 * quiet flags select.
 */
#include <memory>
#include <optional>

#include "cli/catalog_client.h"
#include "cli/cli_error.h"
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/printers/template_printers.h"
#include "logic/text_join.h"
#include "models/app_category.h"

namespace mirn::cli {

namespace {

// Display names match exactly, letter case included.
AppCategory requireCategory(const std::string& text) {
  if (const auto category = fromRawValue<AppCategory>(text)) return *category;
  // The valid names are gathered from the enumeration itself, so a new category shows up in this
  // message without a change here.
  std::vector<std::string> names;
  for (const auto category : allCases<AppCategory>()) names.emplace_back(rawValue(category));
  throw UsageError("Unknown category '" + text + "'. Valid categories: " + joined(names, ", "));
}

// The catalog is fetched before the category is looked at, so a missing
// engine is reported before a misspelt category.
asio::awaitable<void> listTemplates(std::optional<std::string> categoryText, bool quiet) {
  const bool json = GlobalCLIOptions::current().json();
  const auto client = catalogClient();
  auto manifests = co_await client->allManifests();
  // Without the option the list stays whole. A valid category that no template has leaves an empty
  // list, which is still printed and is not an error.
  if (categoryText) {
    const auto category = requireCategory(*categoryText);
    std::erase_if(manifests, [&](const AppManifest& manifest) { return manifest.category != category; });
  }
  printLine(formatTemplateList(manifests, json, quiet));
}

}  // namespace

void addCatalogListCommand(CommandTree& tree, CLI::App& catalog) {
  // The inner optional tells an omitted option from a given one.
  auto category = std::make_shared<std::optional<std::string>>();
  auto quiet = std::make_shared<bool>(false);
  auto& command = tree.addCommand(catalog, "list", "List available app templates.",
                                  [category, quiet] { return listTemplates(*category, *quiet); });
  addAlias(command, "ls");
  addOption(command, "--category", *category, "Filter by category.");
  addFlag(command, "-q,--quiet", *quiet, "Only display template IDs.");
}

}  // namespace mirn::cli
