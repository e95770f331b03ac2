// mirn-launch: starts the engine when its control socket does not answer and
// prints the engine socket's path, or ends the engine of a data root.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "logic/control/engine_launcher.h"
#include "platform/logger.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  mirn::ignoreSigpipe();
  mirn::Logger::silenceUnlessRequested();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int status = mirn::control::runLauncher(arguments, std::cout, std::cerr);
  // A shutdown leaves the engine client's gRPC threads behind: the process
  // ends here, with its output flushed.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
