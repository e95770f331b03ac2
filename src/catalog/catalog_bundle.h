// Finding the catalog bundle that is installed with the programs.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace mirn {

inline constexpr const char* kCatalogBundleName = "MirnKit_MirnBundledCatalog";

// Where the bundle may lie, in the order tried: the install layout's
// share/mirn beside the program's bin folder, the build tree's bundle folder
// (fixed when the build is configured), and the program's own folder.
std::vector<std::filesystem::path> catalogBundleCandidates();

// The first candidate that holds "MirnKit_MirnBundledCatalog.bundle" as a
// folder, and in it the catalog root "Catalog"; nothing when none does.
std::optional<std::filesystem::path> findCatalogRoot(const std::vector<std::filesystem::path>& candidates);

}  // namespace mirn
