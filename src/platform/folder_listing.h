// Listing a folder as the catalog and the instance store read them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace mirn {

// The entries of `folder` in the file system's order, without hidden ones
// (names beginning with "."); nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder);

}  // namespace mirn
