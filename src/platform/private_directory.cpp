/*
 * Judges folders by owner and mode bits, either after making one or while choosing a base for one.
 * The check after making a folder is stricter than the one for a base, which others may read.
 */
#include "platform/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace mirn {

SocketDirectoryError SocketDirectoryError::notPrivate(const std::filesystem::path& path) {
  return SocketDirectoryError("Socket directory " + path.string() + " is not private");
}

void makePrivateDirectory(const std::filesystem::path& directory) {
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path());
  // EEXIST is no failure yet: the checks below decide whether what is there will do.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("Could not create the folder", directory,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  // lstat reports a link as a link, so it fails S_ISDIR. Mode 0750 leaves 050 under the mask and
  // is refused.
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    throw SocketDirectoryError::notPrivate(directory);
  }
}

bool isPrivateSocketFolder(const std::filesystem::path& folder, uid_t uid) {
  struct stat status {};
  // Mode 0755 passes, while 0775 and a shared 1777 do not.
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::filesystem::path privateSocketBase(const std::filesystem::path& temporaryFolder, uid_t uid) {
  if (isPrivateSocketFolder(temporaryFolder, uid)) return temporaryFolder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value counts as not given.
  const bool runtimeGiven = runtime && runtime[0] == '/';
  if (runtimeGiven && isPrivateSocketFolder(runtime, uid)) return runtime;
  if (uid == 0) return "/run";
  throw SocketDirectoryError::notPrivate(runtimeGiven ? std::filesystem::path(runtime) : temporaryFolder);
}

}  // namespace mirn
