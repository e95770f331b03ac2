/*
 * Adds the catalog command that looks up one template by id and prints its details as text or
 * JSON.
 */
#include <memory>

#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/catalog_template.h"
#include "cli/commands/commands.h"
#include "cli/global_options.h"
#include "cli/output.h"
#include "cli/printers/template_printers.h"

namespace mirn::cli {

namespace {

asio::awaitable<void> showTemplate(std::string templateId) {
  const bool json = GlobalCLIOptions::current().json();
  // An unknown id throws here, so nothing is printed to standard output before the error.
  const auto manifest = co_await requireManifest(templateId);
  printLine(json ? formatTemplateDetailJSON(manifest) : formatTemplateDetail(manifest));
}

}  // namespace

void addCatalogInfoCommand(CommandTree& tree, CLI::App& catalog) {
  // Shared with the handler, so the string the parser fills outlives this function.
  auto templateId = std::make_shared<std::string>();
  auto& command = tree.addCommand(catalog, "info", "Show details for an app template.",
                                  [templateId] { return showTemplate(*templateId); });
  addOption(command, "template-id", *templateId, "Template ID (e.g. whoami, paperless-ngx).").required();
}

}  // namespace mirn::cli
