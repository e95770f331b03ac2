#include "platform/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn {

namespace {

[[noreturn]] void failReading(const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error("Cannot read file", path, std::error_code(errno, std::generic_category()));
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
      failReading(path);
    }
    if (static_cast<std::size_t>(count) > limit - contents.size()) return std::nullopt;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

UniqueFd openForReading(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) failReading(path);
  return file;
}

}  // namespace

std::string readFileContents(const std::filesystem::path& path) {
  return *readUpTo(openForReading(path).get(), path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit) {
  return readOpenFileUpTo(openForReading(path).get(), path, limit);
}

std::optional<std::string> readOpenFileUpTo(int descriptor, const std::filesystem::path& path, std::size_t limit) {
  struct stat status{};
  // A regular file's size says it at once; other kinds are read to the bound.
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  return readUpTo(descriptor, path, limit);
}

}  // namespace mirn
