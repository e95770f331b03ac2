// File-system steps shared by the migrations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_files.h"

namespace mirn::migration_steps {

using engine_files::isFolder;
using engine_files::somethingAt;
// The entries of `folder` whose names do not start with ".", in listing
// order. Throws the file system's error.
std::vector<std::filesystem::path> visibleEntries(const std::filesystem::path& folder);
// Renames `from` to `to`. Throws the file system's error.
void move(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirn::migration_steps
