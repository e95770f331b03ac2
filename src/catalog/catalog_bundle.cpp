/*
 * Locates the catalog folder in two steps: one function lists the places to look, the other takes
 * the first that holds the bundle folder.
 */
#include "catalog/catalog_bundle.h"

#include <string>
#include <system_error>

namespace mirn {

std::vector<std::filesystem::path> catalogBundleCandidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  // For a program at /opt/x/bin/tool the first candidate is /opt/x/share/mirn and the last is
  // /opt/x/bin.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // A candidate that cannot be worked out is skipped.
  if (!error) candidates.push_back(program.parent_path().parent_path() / "share" / "mirn");
  candidates.emplace_back(MIRN_BUILD_CATALOG_FOLDER);
  if (!error) candidates.push_back(program.parent_path());
  return candidates;
}

std::optional<std::filesystem::path> findCatalogRoot(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    const std::filesystem::path bundle = candidate / (std::string(kCatalogBundleName) + ".bundle");
    std::error_code error;
    // Only the bundle folder is checked; CatalogLoader reports a missing "Catalog" when it needs
    // the root.
    if (std::filesystem::is_directory(bundle, error)) return bundle / "Catalog";
  }
  return std::nullopt;
}

}  // namespace mirn
