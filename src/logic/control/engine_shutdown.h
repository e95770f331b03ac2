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
};

// Returns once the process serving `<data root>/engine.sock` has ended, or at
// once when nothing serves it. The process is the socket's peer (its
// credentials, not a name on disk), held by a pidfd, so a process id that
// was reused in the meantime is never signalled. A failed call still waits
// out the grace period. Throws LaunchError when the process cannot be
// ended.
void shutdownEngine(const ShutdownOptions& options);

}  // namespace mirn::control
