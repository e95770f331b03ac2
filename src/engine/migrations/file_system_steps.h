// File-system steps shared by the migrations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirn::migration_steps {

// Whether anything (a link included, followed or not) is at `path`.
bool somethingAt(const std::filesystem::path& path);
// Whether `path` is a folder, or a link to one.
bool isFolder(const std::filesystem::path& path);
// The entries of `folder` whose names do not start with ".", in listing
// order. Throws the file system's error.
std::vector<std::filesystem::path> visibleEntries(const std::filesystem::path& folder);
// Renames `from` to `to`. Throws the file system's error.
void move(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirn::migration_steps
