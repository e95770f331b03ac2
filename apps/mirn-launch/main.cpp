// mirn-launch: starts the engine when its control socket does not answer and
// prints the engine socket's path, or ends the engine of a data root.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "logic/control/engine_launcher.h"
#include "platform/logger.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
#include "platform/standard_streams.h"

namespace {

// As in mirn: started with its output closed, the launcher would otherwise
// print the path into the first file it opens.
void fillStandardStreamsFirst(int, char**, char**) { mirn::fillClosedStandardStreams(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kPreinit)(int, char**, char**) = fillStandardStreamsFirst;

}  // namespace

int main(int argc, char** argv) {
  mirn::ignoreSigpipe();
  mirn::Logger::silenceUnlessRequested();
  // The path or the shutdown's report is written last: a write that fails
  // does not stop the work, and fails the run once it is done.
  mirn::useStandardOutputWithoutThrowing();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = mirn::control::runLauncher(arguments, std::cout, std::cerr);
  std::cout.flush();
  bool unwritten = mirn::reportOutputFailure("mirn-launch");
  // A reader that has gone took nothing either: with SIGPIPE ignored, that
  // is a write error as any other, so a caller never reads success without
  // the path.
  if (!unwritten && mirn::readerHasGone(STDOUT_FILENO)) {
    mirn::writeOutput(STDERR_FILENO, std::string("mirn-launch: write error: ") + std::strerror(EPIPE) + "\n");
    unwritten = true;
  }
  if (unwritten && status == 0) status = 1;
  // A shutdown leaves the engine client's gRPC threads behind: the process
  // ends here, with its output flushed.
  std::fflush(nullptr);
  std::_Exit(status);
}
