// What the engine program's main() does: prepares the host for containers
// and the process's signals before any thread exists, serves the control
// socket, and on SIGTERM, SIGINT or SIGHUP shuts the gRPC server down (open
// calls get 2 s) and ends the process with status 0.
//
//   mirn-engine [--control-socket PATH]
//
// Nothing else ends it but the Shutdown call. The engine spawns nothing
// itself: subprocesses belong to the container runtime's reaper.
#pragma once

namespace mirn {

[[noreturn]] void runEngineProgram(int argc, char** argv);

}  // namespace mirn
