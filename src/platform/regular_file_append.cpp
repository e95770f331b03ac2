#include "platform/regular_file_append.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_contents.h"

namespace mirn {

UniqueFd openRegularFileForWriting(const std::filesystem::path& path, int flags, mode_t mode) {
  return openRegularFileForWritingIn(AT_FDCWD, path.string(), path, flags, mode);
}

UniqueFd openRegularFileForWritingIn(int folderFd, const std::string& name, const std::filesystem::path& path,
                                     int flags, mode_t mode) {
  // The engine runs as root: a link put in place of one of its files would
  // have it open, truncate or write whatever the link leads to.
  UniqueFd file(::openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!file) {
    const int error = errno;
    // A link, a FIFO without a reader, or a socket: named as what it is.
    struct stat status{};
    if ((error == ENXIO || error == ELOOP) && ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode)) {
      throw NotRegularFileError(path, status.st_mode);
    }
    errno = error;
    return file;
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) return UniqueFd();
  if (!S_ISREG(status.st_mode)) throw NotRegularFileError(path, status.st_mode);
  // A regular file: from here on it is written as any other.
  if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) return UniqueFd();
  return file;
}

UniqueFd openRegularFileForAppending(const std::filesystem::path& path, int extraFlags, mode_t mode) {
  return openRegularFileForWriting(path, O_WRONLY | O_APPEND | extraFlags, mode);
}

}  // namespace mirn
