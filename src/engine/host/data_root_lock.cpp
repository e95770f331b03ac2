#include "engine/host/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/errno_error.h"
#include "platform/unicode.h"

namespace mirn {

namespace {

constexpr const char* kDataRootLockName = "engine.lock";
// More than any holder's text: a bound on what is read back.
constexpr std::size_t kHolderLimit = 4096;

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error("The data root's lock file " + path.string() + " " + what +
                           "; remove it and launch the engine again");
}

std::string holderIn(int fd) {
  std::string text(kHolderLimit, '\0');
  const ssize_t length = ::pread(fd, text.data(), text.size(), 0);
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return printableText(text);
}

// Only a file that is the engine's own is locked and written: one that other
// names share (a hard link to a file elsewhere) or another user owns would
// get its content replaced by the holder's name.
void refuseWhatIsNotOurs(const std::filesystem::path& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) refuse(path, "is not a regular file");
  if (status.st_nlink != 1) refuse(path, "has other names (hard links)");
  if (status.st_uid != ::geteuid()) refuse(path, "belongs to another user");
}

}  // namespace

UniqueFd lockDataRoot(const OwnFolder& dataRoot, const std::string& holder) {
  const std::filesystem::path path = dataRoot.pathOf(kDataRootLockName);
  // In the folder the engine holds open, never through a link, never
  // blocking on a FIFO put in its place, and nothing cut before the file is
  // known to be ours and locked.
  UniqueFd lock(
      ::openat(dataRoot.fd(), kDataRootLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) {
    if (errno == ELOOP) refuse(path, "is a symbolic link");
    if (errno == EISDIR) refuse(path, "is a folder");
    if (errno == ENXIO) refuse(path, "is not a regular file");  // a socket
    throwErrno("Cannot open " + path.string());
  }
  struct stat status{};
  if (::fstat(lock.get(), &status) != 0) throwErrno("Cannot inspect " + path.string());
  refuseWhatIsNotOurs(path, status);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throwErrno("Cannot lock " + path.string());
    const std::string other = holderIn(lock.get());
    throw DataRootInUseError("The data root " + dataRoot.path().string() + " is in use by " +
                             (other.empty() ? std::string("another engine") : other));
  }
  if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), holder.data(), holder.size(), 0) < 0) {
    throwErrno("Cannot write " + path.string());
  }
  return lock;
}

}  // namespace mirn
