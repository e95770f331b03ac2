// The catalog's templates with their lookups and the search users type into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_manifest.h"

namespace mirn {

struct AppCatalog {
  std::vector<AppManifest> manifests;

  // The catalog bundled with the program, read once per process; empty when
  // it cannot be read. Provided by the catalog library.
  static const AppCatalog& defaultCatalog();

  // The first manifest with this id, in catalog order.
  std::optional<AppManifest> manifestWithId(std::string_view id) const;
  // The first manifest with this id and version (compared as texts).
  std::optional<AppManifest> manifestWithId(std::string_view id, std::string_view version) const;
  std::vector<AppManifest> manifestsIn(AppCategory category) const;
  // Every manifest for an empty query; otherwise those whose name, or else
  // description, contains the query, all three lower-cased. Other fields are
  // not searched.
  std::vector<AppManifest> search(std::string_view query) const;

  friend bool operator==(const AppCatalog&, const AppCatalog&) = default;
};

}  // namespace mirn
