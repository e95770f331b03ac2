#include "engine/host/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unicode.h"

namespace mirn {

namespace {

// More than any holder's text: a bound on what is read back.
constexpr std::size_t kHolderLimit = 4096;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string holderIn(int fd) {
  std::string text(kHolderLimit, '\0');
  const ssize_t length = ::pread(fd, text.data(), text.size(), 0);
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return printableText(text);
}

}  // namespace

UniqueFd lockDataRoot(const std::filesystem::path& dataRoot, const std::string& holder) {
  std::filesystem::create_directories(dataRoot);
  const std::filesystem::path path = dataRoot / "engine.lock";
  // Never through a link, never blocking on a FIFO put in its place.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) fail("Cannot open " + path.string());
  struct stat status{};
  if (::fstat(lock.get(), &status) != 0) fail("Cannot inspect " + path.string());
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "Cannot lock " + path.string() + ": not a regular file");
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail("Cannot lock " + path.string());
    const std::string other = holderIn(lock.get());
    throw DataRootInUseError("The data root " + dataRoot.string() + " is in use by " +
                             (other.empty() ? std::string("another engine") : other));
  }
  if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), holder.data(), holder.size(), 0) < 0) {
    fail("Cannot write " + path.string());
  }
  return lock;
}

}  // namespace mirn
