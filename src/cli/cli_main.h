// One run of `mirn`: parse the arguments, run the selected command on an
// event loop on this thread, and turn the outcome into an exit status.
#pragma once

#include <string>
#include <vector>

namespace mirn::cli {

enum ExitStatus : int { kSuccess = 0, kFailure = 1, kUsage = 64 };

// `arguments` without the program name. Help goes to stdout (status 0); a
// parse or usage error is "Error: ", the message and the command's usage on
// stderr (64); any other failure "Error: " and its text on stderr (1). A
// write to stdout or stderr that failed, other than into a reader that has
// gone, stops the command (standard_output.h), and once everything buffered
// is flushed "mirn: write error: " and the reason go to stderr: a success
// then ends with 1, a failure keeps its status. A reader of stdout or stderr
// that has gone ends the tool by SIGPIPE once the command has ended, unless
// its status is a process session's own failure.
int runCommandLine(std::vector<std::string> arguments);

}  // namespace mirn::cli
