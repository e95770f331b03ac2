// Programs the launcher starts apart from itself: the engine, and the
// engine's removal of what a killed engine left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirn::control {

struct DetachedOptions {
  // Where its output goes, when not to the log (only its errors go there).
  int output = -1;
  // Whether it is killed (SIGKILL) when the thread that started it ends,
  // from before its program runs: the engine program follows its launcher
  // from there on its own, until it holds its data root.
  bool endsWithStarter = false;
};

// Starts `command` (its program first) in a session of its own, with
// /dev/null as its input, its output and errors appended to `logFile` (0600,
// made in a private folder when missing), in "/", and with no other
// descriptor of the caller, so that `$(mirn-launch)` ends when the launcher
// does. Answers its process id. Throws LaunchError.
pid_t startDetached(const std::vector<std::string>& command, const std::filesystem::path& logFile,
                    const DetachedOptions& options = {});

// "status <n>" or "signal <n>", for a wait status of such a program.
std::string describeWaitStatus(int status);

}  // namespace mirn::control
