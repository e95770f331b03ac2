// The one template a catalog command names.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "models/app_manifest.h"

namespace mirn::cli {

// The manifest whose id is `templateId` exactly, through the current catalog
// client; a UsageError when there is none. Catalog errors pass on unchanged.
asio::awaitable<AppManifest> requireManifest(std::string templateId);

}  // namespace mirn::cli
