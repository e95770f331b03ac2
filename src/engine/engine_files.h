// File-system helpers shared by the engine's stores and migrations.
#pragma once

#include <filesystem>
#include <string>

#include "platform/own_folder.h"

namespace mirn::engine_files {

// Whether anything (a link included, followed or not) is at `path`.
bool somethingAt(const std::filesystem::path& path);
// Creates `folder` with mode 0700 and its missing parents with the default
// mode; an existing folder is left as it is. Throws the file system's error.
void createPrivateFolder(const std::filesystem::path& folder);
// The folder `name` (one part) in `parent`, made with mode 0700 when
// missing; an existing folder is left as it is, and a link or anything but a
// folder there fails naming it (OwnFolderError).
OwnFolder privateFolder(const OwnFolder& parent, const std::string& name);
// The absolute path with "." and ".." resolved by their text and no trailing
// separator; links are not looked at.
std::filesystem::path normalised(const std::filesystem::path& path);

}  // namespace mirn::engine_files
