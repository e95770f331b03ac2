#include "platform/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace mirn {

namespace {

[[noreturn]] void failReading(const std::filesystem::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  throw FileReadError(path, code, code.message());
}

[[noreturn]] void failTooLarge(const std::filesystem::path& path, std::size_t limit) {
  throw FileReadError(path, std::make_error_code(std::errc::file_too_large),
                      "it is larger than " + std::to_string(limit) + " bytes");
}

// Reads `file` until its end or until more than `limit` bytes came.
std::optional<std::string> readUpTo(int file, const std::filesystem::path& path, std::size_t limit) {
  std::string contents;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(file, buffer, sizeof buffer);
    if (count == 0) return contents;
    if (count < 0) {
      if (errno == EINTR) continue;
      failReading(path, errno);
    }
    if (static_cast<std::size_t>(count) > limit - contents.size()) return std::nullopt;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

std::error_code kindError(mode_t mode) {
  return std::make_error_code(S_ISDIR(mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
}

}  // namespace

FileReadError::FileReadError(const std::filesystem::path& path, std::error_code error, const std::string& reason)
    : std::filesystem::filesystem_error("Cannot read file", path, error),
      message_("Cannot read " + path.string() + ": " + reason) {}

NotRegularFileError::NotRegularFileError(const std::filesystem::path& path, mode_t mode)
    : std::filesystem::filesystem_error("Not a regular file", path, kindError(mode)),
      message_(path.string() + " is " + fileKind(mode) + ", not a regular file") {}

std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "a file of an unknown kind";
}

UniqueFd openRegularFileForReading(const std::filesystem::path& path, FileLinks links) {
  return openRegularFileForReadingIn(AT_FDCWD, path.string(), path, links);
}

UniqueFd openRegularFileForReadingIn(int folderFd, const std::string& name, const std::filesystem::path& path,
                                     FileLinks links) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
  // then refused like every other kind before a byte is read; O_NOCTTY: a
  // terminal never becomes the engine's. Reads of a regular file ignore it.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == FileLinks::refuse ? O_NOFOLLOW : 0);
  UniqueFd file(::openat(folderFd, name.c_str(), flags));
  if (!file) {
    const int error = errno;
    // A socket (ENXIO), a device without its driver (ENXIO, ENODEV) and,
    // with O_NOFOLLOW, a link (ELOOP) fail the open: named as what they are.
    struct stat status{};
    if ((error == ENXIO || error == ENODEV || error == ELOOP) &&
        ::fstatat(folderFd, name.c_str(), &status, links == FileLinks::refuse ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        !S_ISREG(status.st_mode)) {
      throw NotRegularFileError(path, status.st_mode);
    }
    failReading(path, error);
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) failReading(path, errno);
  if (!S_ISREG(status.st_mode)) throw NotRegularFileError(path, status.st_mode);
  return file;
}

std::string readFileContents(const std::filesystem::path& path) {
  return readFileContents(path, std::numeric_limits<std::size_t>::max());
}

std::string readFileContents(const std::filesystem::path& path, std::size_t limit, FileLinks links) {
  std::optional<std::string> contents = readFileUpTo(path, limit, links);
  if (!contents) failTooLarge(path, limit);
  return std::move(*contents);
}

std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit, FileLinks links) {
  return readOpenFileUpTo(openRegularFileForReading(path, links).get(), path, limit);
}

std::optional<std::string> readOpenFileUpTo(int descriptor, const std::filesystem::path& path, std::size_t limit) {
  struct stat status{};
  // A regular file's size says it at once; the read keeps to the bound also
  // when the file grows meanwhile.
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  return readUpTo(descriptor, path, limit);
}

}  // namespace mirn
