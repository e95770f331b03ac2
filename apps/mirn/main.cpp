// The command-line tool `mirn`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_main.h"
#include "platform/logger.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"

namespace {

constinit mirn::ClosedStandardStreams closedAtStart;

// Before any library's initialiser, which may open a descriptor (libgrpc
// opens an event descriptor as it loads): the dynamic linker runs the
// executable's pre-initialisers first.
void fillStandardStreamsFirst(int, char**, char**) { closedAtStart = mirn::fillClosedStandardStreams(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kPreinit)(int, char**, char**) = fillStandardStreamsFirst;

// A tool whose output or error stream is closed cannot tell its outcome: it
// fails at once, as a shell's `echo hi >&-` does, saying so on the other
// stream when that one is open.
int refuseClosedOutput() {
  const std::string message = std::string("Error: Standard ") + (closedAtStart.output ? "output" : "error") +
                              " is closed.\n";
  const int other = closedAtStart.output ? STDERR_FILENO : STDOUT_FILENO;
  [[maybe_unused]] const auto written = ::write(other, message.data(), message.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (closedAtStart.output || closedAtStart.error) std::_Exit(refuseClosedOutput());
  mirn::ignoreSigpipe();
  mirn::Logger::silenceUnlessRequested();
  const int status = mirn::cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // The engine client's gRPC threads are process-wide and are not torn down:
  // the process ends here, with its output flushed.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
