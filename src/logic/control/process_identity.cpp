#include "logic/control/process_identity.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "logic/control/lock_holder.h"
#include "logic/control/peer_process.h"
#include "platform/file_contents.h"
#include "platform/unicode.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;

// A command name is at most 16 bytes, its newline included.
constexpr std::size_t kMaxCommandName = 64;

fs::path procFolderOf(const UniqueFd& pidfd) { return "/proc/" + std::to_string(processIdOf(pidfd)); }

// What was read of the process's /proc folder was its own only when it
// still runs now: its process id cannot have gone to another meanwhile.
bool stillRuns(const UniqueFd& pidfd) {
  try {
    return !endsWithin(pidfd, std::chrono::milliseconds(0));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool runsProgram(const UniqueFd& pidfd, const fs::path& program) {
  if (processIdOf(pidfd) <= 0) return false;
  const fs::path executable = procFolderOf(pidfd) / "exe";
  struct stat wanted{};
  struct stat running{};
  bool same = ::stat(program.c_str(), &wanted) == 0 && ::stat(executable.c_str(), &running) == 0 &&
              wanted.st_dev == running.st_dev && wanted.st_ino == running.st_ino;
  if (!same) {
    // The kernel names a program file that was replaced after its start
    // "<path> (deleted)".
    std::error_code unread;
    std::error_code unresolved;
    const fs::path started = fs::read_symlink(executable, unread);
    const fs::path now = fs::weakly_canonical(program, unresolved);
    same = !unread && !unresolved && !now.empty() && started == fs::path(now.string() + " (deleted)");
  }
  return same && stillRuns(pidfd);
}

std::string commandName(const UniqueFd& pidfd) {
  std::optional<std::string> name;
  try {
    name = readFileUpTo(procFolderOf(pidfd) / "comm", kMaxCommandName);
  } catch (const std::exception&) {
  }
  if (!name || !stillRuns(pidfd)) return "?";
  if (name->ends_with('\n')) name->pop_back();
  return printableText(*name);
}

}  // namespace mirn::control
