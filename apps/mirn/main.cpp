// The command-line tool `mirn`.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_main.h"
#include "platform/logger.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  mirn::ignoreSigpipe();
  mirn::Logger::silenceUnlessRequested();
  const int status = mirn::cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // The engine client's gRPC threads are process-wide and are not torn down:
  // the process ends here, with its output flushed.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
