/*
 * Answers catalog lookups by scanning the manifests from front to back. Each lookup passes a
 * predicate to one of two helpers, for the first match or for all matches, and gets copies, so
 * that changing a result leaves the catalog as it is.
 */
#include "models/app_catalog.h"

#include <algorithm>
#include <iterator>

#include "platform/unicode.h"

namespace mirn {
namespace {

template <class Predicate>
std::optional<AppManifest> firstWhere(const std::vector<AppManifest>& manifests, Predicate predicate) {
  const auto found = std::find_if(manifests.begin(), manifests.end(), predicate);
  if (found == manifests.end()) return std::nullopt;
  return *found;
}

// Matches keep their catalog order; none gives an empty vector.
template <class Predicate>
std::vector<AppManifest> allWhere(const std::vector<AppManifest>& manifests, Predicate predicate) {
  std::vector<AppManifest> result;
  std::copy_if(manifests.begin(), manifests.end(), std::back_inserter(result), predicate);
  return result;
}

// Compares bytes, so the caller must lower-case both texts first.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<AppManifest> AppCatalog::manifestWithId(std::string_view id) const {
  return firstWhere(manifests, [&](const AppManifest& manifest) { return manifest.id == id; });
}

std::optional<AppManifest> AppCatalog::manifestWithId(std::string_view id, std::string_view version) const {
  return firstWhere(manifests,
                    [&](const AppManifest& manifest) { return manifest.id == id && manifest.version == version; });
}

std::vector<AppManifest> AppCatalog::manifestsIn(AppCategory category) const {
  return allWhere(manifests, [&](const AppManifest& manifest) { return manifest.category == category; });
}

std::vector<AppManifest> AppCatalog::search(std::string_view query) const {
  // An empty needle would match each manifest anyway; returning early spares the lower-casing.
  if (query.empty()) return manifests;
  // Lowered once, outside the predicate, which runs per manifest: "WIKI" finds "My Wiki".
  const std::string needle = lowercased(query);
  return allWhere(manifests, [&](const AppManifest& manifest) {
    return contains(lowercased(manifest.name), needle) || contains(lowercased(manifest.description), needle);
  });
}

}  // namespace mirn
