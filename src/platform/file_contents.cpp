#include "platform/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn {

namespace {

[[noreturn]] void failReading(const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error("Cannot read file", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string readFileContents(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) failReading(path);
  std::string contents;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) return contents;
    if (count < 0) {
      if (errno == EINTR) continue;
      failReading(path);
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace mirn
