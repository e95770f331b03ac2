// Programs the launcher starts apart from itself: the engine, and the
// engine's removal of what a killed engine left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirn::control {

// Starts `command` (its program first) in a session of its own, with
// /dev/null as its input, its output and errors appended to `logFile` (0600,
// made in a private folder when missing), in "/", and with no other
// descriptor of the caller, so that `$(mirn-launch)` ends when the launcher
// does; with `output`, its output goes there instead, and only its errors
// to the log. Answers its process id. Throws LaunchError.
pid_t startDetached(const std::vector<std::string>& command, const std::filesystem::path& logFile, int output = -1);

// "status <n>" or "signal <n>", for a wait status of such a program.
std::string describeWaitStatus(int status);

}  // namespace mirn::control
