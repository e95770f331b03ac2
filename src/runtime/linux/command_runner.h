// Runs a helper program (ip, the OCI runtime, mke2fs) to its end through the
// child reaper and collects what it printed.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "runtime/linux/child_reaper.h"

namespace mirn::runtime {

struct CommandResult {
  int exitCode = 0;  // 128 + n for a death by signal n
  std::string out;
  std::string err;

  bool succeeded() const { return exitCode == 0; }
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
