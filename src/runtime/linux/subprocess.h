// Runs a program to its end, collecting what it writes.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace mirn::runtime {

struct ProcessResult {
  int exitCode = 0;  // 128 + n for a death by signal n
  std::string standardOutput;
  std::string standardError;
};

// Runs `arguments[0]` found on PATH with standard input on /dev/null and
// `inherited` as its descriptors 3, 4, ... (runCommand). Fails with
// std::system_error when it cannot be started. A stop requested through
// `stop` kills it (see runCommand).
ProcessResult runProcess(const std::vector<std::string>& arguments, std::stop_token stop = {},
                         const std::vector<int>& inherited = {});

}  // namespace mirn::runtime
