#include "logic/control/lock_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <string>

#include "logic/control/engine_launcher.h"
#include "platform/decimal_integer.h"
#include "platform/file_contents.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;

// A descriptor's fdinfo: a few lines, and a line per lock on its file.
constexpr std::size_t kMaxFdInfo = 64 * 1024;

// A file of /proc, which ends when its process does: none then.
std::optional<std::string> readProcFile(const fs::path& path) {
  try {
    return readFileUpTo(path, kMaxFdInfo);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<pid_t> numberOf(const std::string& name) {
  const std::optional<std::int64_t> number = parseDecimalInteger(name);
  if (!number || *number <= 0 || *number > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*number);
}

// Whether descriptor `fd` of the process at `process` (its /proc folder)
// holds an flock on its open file: fdinfo shows the flocks of the open
// file a descriptor refers to.
bool holdsFlock(const fs::path& process, const std::string& fd) {
  const std::optional<std::string> info = readProcFile(process / "fdinfo" / fd);
  if (!info) return false;
  for (std::size_t line = 0; line < info->size();) {
    const std::size_t end = std::min(info->find('\n', line), info->size());
    const std::string_view text(info->data() + line, end - line);
    if (text.starts_with("lock:") && text.find(" FLOCK ") != std::string_view::npos) return true;
    line = end + 1;
  }
  return false;
}

}  // namespace

std::optional<UniqueFd> openLockFile(const fs::path& dataRoot) {
  UniqueFd file(::open((dataRoot / "engine.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return file;
}

bool holdsLock(pid_t pid, const UniqueFd& lockFile) {
  struct stat wanted{};
  if (::fstat(lockFile.get(), &wanted) != 0) return false;
  const fs::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (fs::directory_iterator fds(process / "fd", error), end; !error && fds != end; fds.increment(error)) {
    // The open file itself, as stat of this process sees it: the same
    // device numbers as ours, whatever the filesystem.
    struct stat opened{};
    if (::stat(fds->path().c_str(), &opened) != 0) continue;
    if (opened.st_dev != wanted.st_dev || opened.st_ino != wanted.st_ino) continue;
    if (holdsFlock(process, fds->path().filename().string())) return true;
  }
  return false;
}

std::optional<UniqueFd> lockHolder(const UniqueFd& lockFile) {
  std::error_code error;
  for (fs::directory_iterator processes("/proc", error), end; !error && processes != end; processes.increment(error)) {
    const std::optional<pid_t> pid = numberOf(processes->path().filename().string());
    if (!pid || *pid == ::getpid() || !holdsLock(*pid, lockFile)) continue;
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!process) {
      if (errno == ESRCH) continue;
      throw LaunchError("Could not follow the data root's engine: " + systemText(errno));
    }
    if (holdsLock(*pid, lockFile)) return process;
  }
  return std::nullopt;
}

pid_t processIdOf(const UniqueFd& pidfd) {
  const std::optional<std::string> info =
      readProcFile("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
  if (info) {
    const std::size_t at = info->find("\nPid:\t");
    if (at != std::string::npos) return static_cast<pid_t>(std::atoi(info->c_str() + at + 6));
  }
  return -1;
}

}  // namespace mirn::control
