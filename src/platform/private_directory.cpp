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
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("Could not create the folder", directory,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    throw SocketDirectoryError::notPrivate(directory);
  }
}

namespace {

// A folder of `uid` that no other user can write: no one else can rename or
// replace what `uid` makes in it.
bool isWritableOnlyBy(const struct stat& status, uid_t uid) {
  return S_ISDIR(status.st_mode) && status.st_uid == uid && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path privateSocketBase(const std::filesystem::path& temporaryFolder, uid_t uid) {
  struct stat status {};
  if (::stat(temporaryFolder.c_str(), &status) != 0 || isWritableOnlyBy(status, uid)) return temporaryFolder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') return runtime;
  if (uid == 0) return "/run";
  return temporaryFolder;
}

}  // namespace mirn
