/*
 * Looks up one manifest for the catalog commands and turns a missing one into a usage error.
 */
#include "cli/commands/catalog_template.h"

#include "cli/catalog_client.h"
#include "cli/cli_error.h"

namespace mirn::cli {

asio::awaitable<AppManifest> requireManifest(std::string templateId) {
  const auto client = catalogClient();
  auto manifest = co_await client->manifest(templateId);
  if (!manifest) {
    throw UsageError("Template '" + templateId + "' not found. Run 'mirn catalog' to see available templates.");
  }
  // Moved explicitly, since returning *manifest alone would copy it.
  co_return std::move(*manifest);
}

}  // namespace mirn::cli
