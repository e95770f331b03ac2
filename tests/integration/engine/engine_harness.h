// The real engine program for end-to-end tests: an install-shaped prefix
// (the programs in bin/, the fixture catalog and any other catalog folders
// given in share/mirn/), private HOME,
// XDG folders and a short TMPDIR for this process and every program it
// starts, and a data root. The engine runs in the test binary's own network
// namespace (container_test_main made it), as a child of the test, so its
// exit status can be read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "logic/control/control_client.h"
#include "models/environment_guard.h"
#include "platform/unique_fd.h"

namespace mirn::testing {

// The exit status (-1 when killed) and both outputs.
using ProgramRun = cli::testing::ProgramResult;

// Asks `condition` until it holds or `limit` has passed; whether it held.
bool holdsWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition);

// Fails the test, giving both figures, when `step` took `bound` or longer.
// Prints the step's time either way, so every run's output shows how far each
// bounded step stays from its bound.
void expectWithin(const std::string& step, std::chrono::steady_clock::duration took, std::chrono::milliseconds bound);

// The bound of an engine's launch through `mirn-launch`, refused or not, and
// the timeout to give the launch: such launches took up to 6.5 s beside four
// busy loops on the test's two cores, and this stands over ten times above.
inline constexpr std::chrono::seconds kLaunchBound(90);

// A program left running, its output going to files that can be read while
// it runs.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, std::filesystem::path out, std::filesystem::path err);
  // Kills a program still running.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::string out() const;
  std::string err() const;
  // The regular file that standard output goes to.
  const std::filesystem::path& outFile() const { return out_; }
  // The program's pid, until the test has waited for its end.
  pid_t pid() const { return *pid_; }
  // Waits up to `limit` until standard output holds `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  // Sends `signal` and waits for the end (SIGKILL after 60 seconds): the
  // wait status.
  int signalAndWait(int signal);
  // Waits up to `limit` for the program to end by itself: its wait status,
  // or nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

 private:
  std::optional<pid_t> pid_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

class EngineHarness {
 public:
  // `catalogs`: folders of templates bundled beside the fixture catalog's.
  explicit EngineHarness(const std::vector<std::filesystem::path>& catalogs = {});
  // Ends an engine that still runs (Shutdown with its containers stopped,
  // SIGKILL when it outstays 15 seconds), fails the test for anything the
  // engine left (see leftovers()) and removes everything it made.
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  std::filesystem::path program(const std::string& name) const { return prefix_ / "bin" / name; }
  const std::filesystem::path& dataRoot() const { return dataRoot_; }
  const std::filesystem::path& temporaryFolder() const { return temporaryFolder_; }
  std::filesystem::path controlSocket() const { return root_ / "control" / "c.sock"; }
  std::filesystem::path engineLog() const { return root_ / "engine.log"; }
  // Waits up to a minute until the engine has logged `text`.
  bool engineLogShows(const std::string& text) const;
  std::filesystem::path stateFolder() const { return root_ / "state"; }
  // From here on the data root is reached through a symbolic link to the
  // folder it named, as a home folder behind a link makes it: configure,
  // the launcher and the clean-up are given the link. Before the first ping.
  void reachDataRootThroughLink();

  // Starts mirn-engine on the control socket and waits until it answers;
  // `launcher`, when given, is the command that execs the engine's command
  // line given after it (so the engine keeps its process id).
  void startEngine(const std::vector<std::string>& launcher = {});
  pid_t enginePid() const { return *engine_; }
  control::ControlClient control() const;
  // configure with the data root, then ping; the socket path or the error.
  control::PingReply configureAndPing() const;

  // Waits for the engine to end and answers its exit status (-1 for a signal).
  int waitForEngine();
  // Ends the engine by a Shutdown that stops its containers and waits for
  // its end: the test fails when the Shutdown fails or the engine does not
  // end with 0.
  void shutDown();
  // A new engine on the same data root, started, configured and pinged, as
  // after a reboot of the service: the ping's error, if any.
  std::optional<std::string> launchAgain();

  // Runs a program of the prefix to its end with `arguments`; one still
  // running after `limit` is killed (status -1).
  ProgramRun run(const std::string& name, const std::vector<std::string>& arguments,
                 std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Runs `script` in sh with the prefix's bin/ first on PATH, killed like a
  // program `run` after `limit`.
  ProgramRun shell(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Starts a program of the prefix and leaves it running.
  std::unique_ptr<RunningProgram> start(const std::string& name, const std::vector<std::string>& arguments) const;
  // Starts `script` as `shell` runs it and leaves it running.
  std::unique_ptr<RunningProgram> startShell(const std::string& script) const;

  // What the engines of the data root left on the host once they ended, one
  // line each: mounts below the harness's folder or the engine's run folder
  // (in this process's mount namespace and in the last engine's, which the
  // harness holds open), the engine's network namespaces, veths in this
  // process's network namespace (the engine shares it), the engine's address
  // leases and the OCI runtime's containers.
  std::vector<std::string> leftovers() const;

  // The containers the OCI runtime lists for the data root.
  std::vector<std::string> ociContainers() const;

 private:
  ProgramRun runCommand(const std::vector<std::string>& command,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::unique_ptr<RunningProgram> startCommand(const std::vector<std::string>& command) const;
  // sh with `script`, the prefix's bin/ first on PATH.
  std::vector<std::string> shellCommand(const std::string& script) const;
  // The runtime's name for the engine of the data root: it names the
  // engine's folder, network namespaces and leases by it.
  std::string engineNamespace() const;
  // Where the runtime keeps what the engines of the host share.
  static std::string runRoot();

  std::filesystem::path root_;
  std::filesystem::path prefix_;
  std::filesystem::path dataRoot_;
  std::filesystem::path temporaryFolder_;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
  std::optional<pid_t> engine_;
  // The mount namespace of the last engine started, kept alive after the
  // engine ends so that its mounts can still be looked at: on hosts with a
  // hybrid cgroup layout the engine mounts in a namespace of its own.
  UniqueFd engineMounts_;
  mutable int backgroundRuns_ = 0;
};

}  // namespace mirn::testing
