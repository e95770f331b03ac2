// An instance's folder as the engine reaches it. Below the data root (where
// installs put every instance, in apps/) it is reached from the root's
// descriptor one part at a time without following a link, so a link put in
// place of any folder on the way is refused naming it; a folder elsewhere,
// whose path the caller of a create chose, is resolved as given.
#pragma once

#include <filesystem>

#include "platform/own_folder.h"

namespace mirn {

// The folder at `dataPath`, made when missing and `create`. Fails with
// OwnFolderError naming the part in the way.
OwnFolder instanceFolder(const OwnFolder& dataRoot, const std::filesystem::path& dataPath, bool create);

// The folder at `dataPath` for a new instance (it holds the instance file
// with its generated secrets): made with mode 0700 when missing, below the
// data root from its descriptor (its missing parents made as folder() makes
// them), elsewhere by its path with mode 0700 for every folder it makes.
// Fails with the file system's error naming the part in the way.
OwnFolder makeInstanceFolder(const OwnFolder& dataRoot, const std::filesystem::path& dataPath);

}  // namespace mirn
