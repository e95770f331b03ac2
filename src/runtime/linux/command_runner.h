// Runs a helper program (ip, the OCI runtime, mke2fs) to its end through the
// child reaper and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/linux/child_reaper.h"

namespace mirn::runtime {

// How much of each of a program's streams a run keeps: the rest is read and
// dropped, so the program never blocks on a full pipe and a flood of output
// never fills the engine's memory.
inline constexpr std::size_t kMaxKeptOutput = 1024 * 1024;

struct CommandResult {
  int exitCode = 0;  // 128 + n for a death by signal n
  std::string out;   // at most kMaxKeptOutput of each
  std::string err;
  // Killed at its deadline.
  bool timedOut = false;
  // It wrote more than kMaxKeptOutput to its output: `out` is only the
  // start of it, which a reader of the whole answer must not take for it.
  bool outCut = false;

  bool succeeded() const { return exitCode == 0 && !timedOut; }
  // What the program said of its end, for a message: its standard error, or
  // else its output, without the line end, bounded (boundedText).
  std::string said() const;
};

// A pipe from a running program and what is kept of it; `cut`, when given,
// is set once bytes past kMaxKeptOutput were dropped.
struct ProgramStream {
  UniqueFd* pipe;
  std::string* kept;
  bool* cut = nullptr;
};

// How a supervised program ended.
struct ProgramEnd {
  int waitStatus = 0;
  // Killed at its deadline.
  bool timedOut = false;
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

// Awaits the end of `pid`, spawned through the child reaper, while reading
// `streams` (each kept up to kMaxKeptOutput). A stop requested through `stop`,
// or the `deadline` passing, kills it (SIGKILL). Once it has ended, what its
// pipes hold is read without waiting for more: a process it left behind may
// hold their write ends for good.
ProgramEnd superviseProgram(pid_t pid, const std::vector<ProgramStream>& streams, std::stop_token stop,
                            std::optional<std::chrono::milliseconds> deadline);

// Runs `argv` (argv[0] an absolute path) with stdin on /dev/null, and
// `inherited` as its descriptors 3, 4, ... (SpawnRequest). A stop requested
// through `stop` kills the program (SIGKILL), and so does the `deadline`
// passing (the result says `timedOut`); it is reaped as always and its
// result reads 137.
CommandResult runCommand(const std::vector<std::string>& argv, std::stop_token stop = {},
                         std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                         const std::vector<int>& inherited = {});

// As runCommand, but a non-zero exit throws RuntimeError (internal) with the
// command and what it wrote to stderr, and so does an output longer than
// kMaxKeptOutput: its callers take `out` as the whole answer.
CommandResult runCommandChecked(const std::vector<std::string>& argv);
// `result` of `argv`, thrown as runCommandChecked throws when it failed.
CommandResult checkedResult(const std::vector<std::string>& argv, CommandResult result);

// The command as one line, for messages.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace mirn::runtime
