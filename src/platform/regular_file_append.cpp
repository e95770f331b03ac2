#include "platform/regular_file_append.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_contents.h"

namespace mirn {

UniqueFd openRegularFileForAppending(const std::filesystem::path& path, int extraFlags, mode_t mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags, mode));
  if (!file) {
    const int error = errno;
    // A FIFO without a reader, or a socket: named as what it is.
    struct stat status{};
    if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      throw NotRegularFileError(path, status.st_mode);
    }
    errno = error;
    return file;
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) return UniqueFd();
  if (!S_ISREG(status.st_mode)) throw NotRegularFileError(path, status.st_mode);
  return file;
}

}  // namespace mirn
