// The whole catalog as one value.
#pragma once

#include "catalog/catalog_loader.h"
#include "models/app_catalog.h"

namespace mirn {

// Every manifest of `loader`'s catalog; when they cannot be loaded, the
// failure is logged and the catalog is empty.
AppCatalog loadAppCatalog(const CatalogLoader& loader);

}  // namespace mirn
