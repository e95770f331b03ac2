// What `mirn-launch --shutdown` does: asks the engine of a data root to end
// over its gRPC socket and waits until the process is gone, killing it when
// it outstays its grace period.
#pragma once

#include <chrono>
#include <filesystem>

namespace mirn::control {

struct ShutdownOptions {
  std::filesystem::path dataRoot;
  bool stopContainers = false;
  // How long the Shutdown call may take.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(120)};
  // How long the engine has to end after the call before it gets SIGKILL.
  std::chrono::milliseconds grace{std::chrono::seconds(15)};
  // With `stopContainers`, for an engine that had to be killed: the engine
  // program, run as `<engine> --remove-leftovers <data root>` to stop the
  // containers it left, and the log its output is appended to.
  std::filesystem::path engine;
  std::filesystem::path logFile;
};

// Returns once the process serving `<data root>/engine.sock` has ended of
// itself after the Shutdown call, or at once when nothing serves it. The
// process is the socket's peer (its credentials, not a name on disk), held by
// a pidfd, so a process id that was reused in the meantime is never
// signalled. A failed call still waits out the grace period. An engine that
// outstays it is killed, and then, with `stopContainers`, the containers it
// left are stopped as the data root's next engine would at its start; the
// call then throws LaunchError all the same, saying so: the engine did not
// shut down. Throws LaunchError too when the process cannot be ended.
void shutdownEngine(const ShutdownOptions& options);

}  // namespace mirn::control
