// Runs a helper program (ip, the OCI runtime, mke2fs) to its end through the
// child reaper and collects what it printed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/linux/child_reaper.h"

namespace mirn::runtime {

struct CommandResult {
  int exitCode = 0;  // 128 + n for a death by signal n
  std::string out;
  std::string err;

  bool succeeded() const { return exitCode == 0; }
  // What the program said of its end, for a message: its standard error, or
  // else its output, without the line end.
  std::string said() const;
};

// Kills the spawned program `pid` (SIGKILL) once a stop is requested through
// `stop`, for as long as this lives; the program is reaped as always. Made
// right after the spawn: it opens a pidfd (only when a stop is possible), so
// a program that ended and was reaped in between leaves no pid to open, and
// the pid could name another process only if it were reused in that moment.
class KillOnStop {
 public:
  KillOnStop(pid_t pid, std::stop_token stop);
  KillOnStop(const KillOnStop&) = delete;
  KillOnStop& operator=(const KillOnStop&) = delete;

 private:
  UniqueFd pidfd_;
  std::stop_callback<std::function<void()>> kill_;
};

// Runs `argv` (argv[0] an absolute path) with stdin on /dev/null. A stop
// requested through `stop` kills the program (SIGKILL); it is reaped as
// always and its result reads 137.
CommandResult runCommand(const std::vector<std::string>& argv, std::stop_token stop = {});

// As runCommand, but a non-zero exit throws RuntimeError (internal) with the
// command and what it wrote to stderr.
CommandResult runCommandChecked(const std::vector<std::string>& argv);

// The command as one line, for messages.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace mirn::runtime
