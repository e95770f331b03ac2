// One run of `mirn`: parse the arguments, run the selected command on an
// event loop on this thread, and turn the outcome into an exit status.
#pragma once

#include <string>
#include <vector>

namespace mirn::cli {

enum ExitStatus : int { kSuccess = 0, kFailure = 1, kUsage = 64 };

// `arguments` without the program name. Help goes to stdout (status 0); a
// parse or usage error is "Error: ", the message and the command's usage on
// stderr (64); any other failure "Error: " and its text on stderr (1).
int runCommandLine(std::vector<std::string> arguments);

}  // namespace mirn::cli
