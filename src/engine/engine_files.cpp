/*
 * Creates private folders and answers questions about paths. One creation works by path and
 * accepts a link to a folder; the other works from an open parent folder and ends by opening the
 * result.
 */
#include "engine/engine_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace mirn::engine_files {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

// Whether `path` is a folder, or a link to one.
bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

// A path whose status cannot be read, for example for lack of permission, counts as nothing there.
bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

void createPrivateFolder(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return;
  // Saved first, since the folder check below makes system calls that may change errno.
  const int error = errno;
  if (error == EEXIST && isFolder(folder)) return;
  throw std::filesystem::filesystem_error("Cannot create folder", folder, std::error_code(error, std::generic_category()));
}

OwnFolder privateFolder(const OwnFolder& parent, const std::string& name) {
  // mkdirat never follows a link at the name: the open after it refuses one.
  if (::mkdirat(parent.fd(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    const int error = errno;
    throw OwnFolderError(error, "Cannot create folder " + parent.pathOf(name).string() + ": " +
                                    std::generic_category().message(error));
  }
  return parent.folder(name, false);
}

std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
  // "/a/b/" has no file name and becomes "/a/b"; the root has no relative part and stays "/".
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

}  // namespace mirn::engine_files
