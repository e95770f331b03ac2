/*
 * Reads a loader's manifests into one catalog value and keeps the bundled catalog for the life of
 * the process.
 */
#include "catalog/app_catalog_default.h"

#include <exception>
#include <mutex>
#include <string>

#include "platform/logger.h"

namespace mirn {

AppCatalog loadAppCatalog(const CatalogLoader& loader) {
  try {
    return AppCatalog{loader.loadAllManifests()};
  } catch (const std::exception& error) {
    Logger("software.quorvantic.Mirn", "CatalogLoader").error(std::string("Failed to load manifests: ") + error.what());
    return AppCatalog{};
  }
}

const AppCatalog& AppCatalog::defaultCatalog() {
  static std::once_flag computed;
  static AppCatalog catalog;
  // A failed load returns normally, so call_once counts it as done and the empty catalog stays.
  std::call_once(computed, [] { catalog = loadAppCatalog(CatalogLoader::bundled()); });
  return catalog;
}

}  // namespace mirn
