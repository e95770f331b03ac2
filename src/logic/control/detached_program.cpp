/*
 * Starts a program in its own session with its standard streams redirected, and puts its wait
 * status into words. Whatever can fail with a useful message is prepared in the parent, where it
 * raises LaunchError. After the fork the child can only exit with 127, which the parent learns by
 * waiting for it.
 */
#include "logic/control/detached_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logic/control/engine_launcher.h"
#include "platform/file_contents.h"
#include "platform/private_directory.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"

namespace mirn::control {

namespace {

UniqueFd openLogFile(const std::filesystem::path& path) {
  try {
    makePrivateDirectory(path.parent_path());
  } catch (const std::exception& error) {
    throw LaunchError(std::string("Could not prepare the log folder: ") + error.what());
  }
  UniqueFd log;
  try {
    log = openRegularFileForAppending(path, O_CREAT, 0600);
  } catch (const NotRegularFileError& error) {
    throw LaunchError("Could not open the log file: " + std::string(error.what()));
  }
  if (!log) throw LaunchError("Could not open the log file " + path.string() + ": " + systemText(errno));
  return log;
}

}  // namespace

// The command needs at least one word. Its first word is used as a path without a PATH search, and
// a relative one would be resolved from "/", since the child changes folder before execv.
pid_t startDetached(const std::vector<std::string>& command, const std::filesystem::path& logFile,
                    const DetachedOptions& options) {
  UniqueFd log = openLogFile(logFile);
  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) throw LaunchError("Could not open /dev/null: " + systemText(errno));
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<char*> argv;
  // These pointers borrow from the command's strings, which outlive the fork; the child works on
  // its own copy of that memory.
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::string execFailed = "mirn-launch: could not run " + command.front() + "\n";
  const int output = options.output;
  // Taken before the fork so that the child can compare it with its parent's id.
  const pid_t starter = ::getpid();

  const pid_t child = ::fork();
  if (child < 0) throw LaunchError("Could not start " + command.front() + ": " + systemText(errno));
  if (child == 0) {
    // A starter that ended before the signal was set leaves this process to
    // another parent: it ends at once.
    if (options.endsWithStarter && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != starter)) ::_exit(127);
    ::setsid();
    // dup2 leaves close-on-exec off on the new copies, so the three streams survive execv. This
    // has to precede close_range, which closes the originals from descriptor 3 upward.
    if (::dup2(input.get(), STDIN_FILENO) < 0 || ::dup2(output >= 0 ? output : log.get(), STDOUT_FILENO) < 0 ||
        ::dup2(log.get(), STDERR_FILENO) < 0 || ::chdir("/") != 0) {
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. Standard error is the log by now, so the reason is recorded
    // there.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, execFailed.data(), execFailed.size());
    ::_exit(127);
  }
  // A returned id does not prove that the program ran. The caller still has to reap the child.
  return child;
}

// An exit code of 127 gives "status 127" and a SIGKILL gives "signal 9"; a status of neither kind
// is printed as its raw number.
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace mirn::control
