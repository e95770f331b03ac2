// The command-line tool `mirn`.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_main.h"
#include "platform/logger.h"
#include "platform/signals.h"
#include "platform/standard_input.h"

namespace {

// Before any library's initialiser, which may open a descriptor (libgrpc
// opens an event descriptor as it loads): the dynamic linker runs the
// executable's pre-initialisers first.
void fillStandardInputFirst(int, char**, char**) { mirn::fillClosedStandardInput(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kPreinit)(int, char**, char**) = fillStandardInputFirst;

}  // namespace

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
