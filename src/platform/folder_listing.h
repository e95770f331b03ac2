// Listing a folder: as the catalog and the instance store read it, and as a
// whole list of names taken at once from an open folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirn {

// The entries of `folder` in the file system's order, without hidden ones
// (names beginning with "."); nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder);

// The names in the open folder `folderFd` (O_PATH will do), "." and ".."
// left out, listed at once so that no listing stays open; `path` names the
// folder in messages. Fails with std::system_error.
std::vector<std::string> namesIn(int folderFd, const std::string& path);

}  // namespace mirn
