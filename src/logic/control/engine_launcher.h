// What `mirn-launch` does: starts the engine when its control socket does not
// answer, hands it the data root, waits until its servers are up and answers
// the engine socket's path.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace mirn::control {

struct LauncherOptions {
  std::optional<std::string> controlSocket;
  std::optional<std::string> dataRoot;
  std::optional<std::string> engine;
  std::optional<std::string> logFile;
  std::chrono::seconds timeout{120};
  // `--shutdown [--data-root P] [--stop-containers]`: end the engine of the
  // data root instead of launching one.
  bool shutdown = false;
  bool stopContainers = false;
};

// A command line that cannot be read; exit status 64.
class LauncherUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A launch that failed; exit status 1.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's text for `error`, an errno value, for a launch error's message.
std::string systemText(int error);

// Options as `--name value` or `--name=value`; `--shutdown` and
// `--stop-containers` take no value, and the latter only goes with the
// former, which goes only with `--data-root` and `--timeout`. Throws
// LauncherUsageError.
LauncherOptions parseLauncherArguments(std::span<const std::string> arguments);

// The engine socket's path. When nothing answers on the control socket, the
// engine is started in a session of its own with /dev/null as its input and
// the log file as its output, in "/", and asked every 50 ms until it answers.
// Concurrent launchers of one control socket take turns, so they start one
// engine. Throws LaunchError.
std::string launchEngine(const LauncherOptions& options);

// The lock a launcher of the engine on the control socket `controlPath`
// holds while it starts the engine, until that engine holds its data root
// (its ping has answered) or has ended, so that launchers take turns and a
// shutdown knows of an engine that has not taken its data root yet.
std::string launchTurnPath(const std::string& controlPath);

// main() of mirn-launch: prints the path (nothing for a shutdown), or
// "mirn-launch: " and the failure; answers the exit status.
int runLauncher(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace mirn::control
