// The command-line tool `mirn`.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_main.h"
#include "platform/logger.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
#include "platform/standard_streams.h"

namespace {

// Before any library's initialiser, which may open a descriptor (libgrpc
// opens an event descriptor as it loads): the dynamic linker runs the
// executable's pre-initialisers first. A command runs with any standard
// stream closed; only what it must write to a closed one fails.
void fillStandardStreamsFirst(int, char**, char**) { mirn::fillClosedStandardStreams(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kPreinit)(int, char**, char**) = fillStandardStreamsFirst;

}  // namespace

int main(int argc, char** argv) {
  mirn::ignoreSigpipe();
  mirn::Logger::silenceUnlessRequested();
  mirn::useStandardOutputs();
  // Flushes what it wrote, and tells of a write that failed.
  const int status = mirn::cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // The engine client's gRPC threads are process-wide and are not torn down:
  // the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
