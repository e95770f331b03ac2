// The OCI runtime binary (crun, else runc) and its command line. Every call
// names the engine's own state folder, so runtimes of other engines' data
// roots are never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/linux/command_runner.h"
#include "runtime/linux/program_calls.h"

namespace mirn::runtime {

enum class OciRuntimeKind { crun, runc };

// The first executable file `name` in the folders of `searchPath` (a PATH).
std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath);

class OciRuntimeCli {
 public:
  // Every call but an exec's process is one of `calls`: it ends within
  // their deadline (past it the runtime is killed and the call fails saying
  // so, overrunText) and at their end.
  OciRuntimeCli(std::string executable, OciRuntimeKind kind, std::string stateRoot,
                ProgramCalls calls = ProgramCalls());

  // crun from the search path, else runc; `only` forces one of them.
  static std::optional<OciRuntimeCli> find(const std::string& searchPath, const std::string& stateRoot,
                                           std::optional<OciRuntimeKind> only = std::nullopt,
                                           ProgramCalls calls = ProgramCalls());

  const std::string& executable() const { return executable_; }
  OciRuntimeKind kind() const { return kind_; }
  // "crun" or "runc", for messages.
  std::string name() const;
  const std::string& stateRoot() const { return stateRoot_; }
  std::chrono::milliseconds callDeadline() const { return calls_.deadline(); }
  // "crun delete did not end within 30 s and was killed".
  std::string overrunText(const std::string& subcommand) const;
  // The first line of `--version`.
  std::string version() const;

  // The stop of a call made now (an exec's until its process has started):
  // `caller`'s stop or the end of the pending calls (ProgramCalls).
  RuntimeCallStop callStop(std::stop_token caller = {}) const { return calls_.callStop(std::move(caller)); }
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
  ProgramCalls calls_;
};

}  // namespace mirn::runtime
