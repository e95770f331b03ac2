// File-system steps shared by the migrations: entries of the data root's
// folders, reached from their descriptors without following a link.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/own_folder.h"

namespace mirn::migration_steps {

// The names in `folder` that do not start with ".", in listing order.
// Throws the file system's error.
std::vector<std::string> visibleNames(const OwnFolder& folder);
// Whether the entry `name` of `folder` is a folder itself (not a link to
// one).
bool isFolderItself(const OwnFolder& folder, std::string_view name);
// Fails as OwnFolder fails for a link above the last part ("<path> is a
// symbolic link, not a folder") when the entry `name` of `folder` is a
// link: a folder the migration would walk into or move.
void refuseLink(const OwnFolder& folder, std::string_view name);
// Whether `error` is a link (or anything but a regular file where one is
// read) met in the data root: such a failure fails the whole migration,
// naming it, rather than leaving one record or folder for later.
bool isLinkInTheWay(const std::exception& error);

}  // namespace mirn::migration_steps
