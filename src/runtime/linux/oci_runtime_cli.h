// The OCI runtime binary (crun, else runc) and its command line. Every call
// names the engine's own state folder, so runtimes of other engines' data
// roots are never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/linux/command_runner.h"

namespace mirn::runtime {

enum class OciRuntimeKind { crun, runc };

// How long one call of the runtime may take before it is killed and fails:
// its work takes well under a second, so one that takes this long hangs.
inline constexpr std::chrono::milliseconds kDefaultRuntimeCallDeadline{30000};

// The first executable file `name` in the folders of `searchPath` (a PATH).
std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath);

// The stop of one runtime call: requested by its caller's stop, or by the
// end of every call pending when it was made (OciRuntimeCli::endPendingCalls).
class RuntimeCallStop {
 public:
  RuntimeCallStop(std::stop_token caller, std::stop_token pending);
  RuntimeCallStop(const RuntimeCallStop&) = delete;
  RuntimeCallStop& operator=(const RuntimeCallStop&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Whether the end of the pending calls requested it.
  bool endedAsPending() const { return pending_.stop_requested(); }

 private:
  std::stop_source stop_;
  std::stop_token pending_;
  std::stop_callback<std::function<void()>> byCaller_;
  std::stop_callback<std::function<void()>> byPendingEnd_;
};

class OciRuntimeCli {
 public:
  // Every call but an exec's process ends within `callDeadline`: past it
  // the runtime is killed and the call fails saying so (overrunText).
  OciRuntimeCli(std::string executable, OciRuntimeKind kind, std::string stateRoot,
                std::chrono::milliseconds callDeadline = kDefaultRuntimeCallDeadline);

  // crun from the search path, else runc; `only` forces one of them.
  static std::optional<OciRuntimeCli> find(const std::string& searchPath, const std::string& stateRoot,
                                           std::optional<OciRuntimeKind> only = std::nullopt,
                                           std::chrono::milliseconds callDeadline = kDefaultRuntimeCallDeadline);

  const std::string& executable() const { return executable_; }
  OciRuntimeKind kind() const { return kind_; }
  // "crun" or "runc", for messages.
  std::string name() const;
  const std::string& stateRoot() const { return stateRoot_; }
  std::chrono::milliseconds callDeadline() const { return callDeadline_; }
  // "crun delete did not end within 30 s and was killed".
  std::string overrunText(const std::string& subcommand) const;
  // The first line of `--version`.
  std::string version() const;

  // Kills every call of the runtime made before now and not ended yet (an
  // exec's until its process has started): each fails saying so
  // (pendingEndText). Calls made afterwards run as usual. For the engine's
  // Shutdown, which waits for no call a hung runtime holds.
  void endPendingCalls() const;
  // The stop of a call made now: `caller`'s stop or endPendingCalls.
  RuntimeCallStop callStop(std::stop_token caller = {}) const;
  // "crun delete was ended: the engine is shutting down".
  std::string pendingEndText(const std::string& subcommand) const;

  // Starts `create` with stdin on /dev/null and the container's standard
  // streams on the given descriptors; the caller awaits the pid through the
  // child reaper, within the call deadline. The runtime's own messages go to
  // `logFile`.
  pid_t spawnCreate(const std::string& id, const std::string& bundle, const std::string& pidFile,
                    const std::string& logFile, int stdoutFd, int stderrFd) const;
  // A stop requested through `stop` kills the runtime (as runCommand does).
  CommandResult start(const std::string& id, const std::string& logFile, std::stop_token stop = {}) const;
  // Starts `exec` of the process described in `processFile`; the runtime
  // exits with the process's exit code. The caller kills it when the process
  // has not started within the call deadline. With a console socket the process
  // gets a terminal, whose master is sent there.
  pid_t spawnExec(const std::string& id, const std::string& processFile, const std::string& pidFile,
                  const std::string& logFile, const std::optional<std::string>& consoleSocket, int stdinFd,
                  int stdoutFd, int stderrFd) const;
  // These end within the call deadline; one killed there reads `timedOut`,
  // its `err` the overrunText.
  // `signal` by name ("TERM"); `all` reaches every process of the container.
  CommandResult kill(const std::string& id, const std::string& signal, bool all,
                     const std::optional<std::string>& logFile) const;
  // Removes the container in any state, killing what runs.
  CommandResult forceDelete(const std::string& id, const std::optional<std::string>& logFile) const;
  // The pid of the container's init as the runtime recorded it in its state
  // folder, when it did.
  std::optional<pid_t> recordedInitPid(const std::string& id) const;
  // Whether the container was created and not started yet: the runtime
  // keeps the FIFO its init waits on until the start.
  bool awaitsStart(const std::string& id) const;
  // The ids of the containers in the state folder. A call that fails, or
  // an answer cut short or that is no list of containers, throws
  // RuntimeError naming the runtime: it is never read as no container.
  std::vector<std::string> list() const;

 private:
  std::vector<std::string> command(const std::optional<std::string>& logFile,
                                   std::initializer_list<std::string> arguments) const;
  // Runs `argv` within the call deadline.
  CommandResult call(const std::string& subcommand, const std::vector<std::string>& argv,
                     std::stop_token stop = {}) const;

  std::string executable_;
  OciRuntimeKind kind_;
  std::string stateRoot_;
  std::chrono::milliseconds callDeadline_;
  // Requested by endPendingCalls, which then puts a new one in its place;
  // shared by the copies of this runtime.
  struct PendingCalls {
    std::mutex mutex;
    std::stop_source stop;
  };
  std::shared_ptr<PendingCalls> pending_ = std::make_shared<PendingCalls>();
};

}  // namespace mirn::runtime
