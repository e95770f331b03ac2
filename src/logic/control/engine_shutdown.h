// What `mirn-launch --shutdown` does: asks the engine of a data root to end
// (over its gRPC socket, or by a signal while its start has not finished) and
// waits until the process is gone, killing it when it outstays its grace
// period; with `--stop-containers`, what the root's engines left goes too.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>

namespace mirn::control {

struct ShutdownOptions {
  std::filesystem::path dataRoot;
  bool stopContainers = false;
  // How long the Shutdown call may take.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(120)};
  // How long the engine has to end after the call before it gets SIGKILL.
  std::chrono::milliseconds grace{std::chrono::seconds(15)};
  // With `stopContainers`, once no engine is left (none ran, or one had to
  // be killed or signalled): the engine program, run as `<engine>
  // --remove-leftovers <data root>` to remove what the root's engines left,
  // the log its errors are appended to, and where the lines it prints (what
  // it removed, what is left) go; nowhere when null.
  std::filesystem::path engine;
  std::filesystem::path logFile;
  std::ostream* report = nullptr;
  // Where what went otherwise than asked, though the shutdown succeeded,
  // is said (an engine that had to be ended by a signal); nowhere when null.
  std::ostream* warnings = nullptr;
};

// Returns once no engine of the data root runs: the one that ran has ended
// of itself, or none ran. The engine serving `<data root>/engine.sock` gets
// the Shutdown call when it holds the data root's lock (a link an ended
// engine left may lead to another root's engine, which is left alone); one
// whose start has not made that link yet (still starting, or hung in its
// start) is the holder of the data root's lock, and gets SIGTERM, never
// waiting for its start, as does one whose call is not answered within
// `callTimeout` (held at the gate of its start; said on `warnings`). A
// holder of the lock is signalled only when it runs the engine program
// `engine`; any other holder fails the call, untouched. Either is followed
// by a pidfd (the socket's peer by its credentials, the lock's holder by the
// descriptors that hold the lock now, not a name on disk), so a process id
// that was reused in the meantime is never signalled. A launch in progress
// (`launchInProgress`) starts an engine that takes the root only later: the
// call waits for it (at most `callTimeout`) and ends it too, as any engine
// that holds the root once the one before has gone. A failed call still
// waits out the grace period. An engine that outstays it is killed; the
// call then throws LaunchError, saying so: the engine did not shut down.
// With `stopContainers`, once no engine is left (none ran, or one was killed
// or ended by SIGTERM, which leaves its containers, or its Shutdown failed
// to remove them all), what the root's engines left is removed as the
// root's next engine would at its start (an engine that took the root
// meanwhile, refusing it, is ended first); throws LaunchError naming what
// stays. Throws LaunchError too when the process cannot be ended, or an
// engine of the root may still run after `callTimeout`.
void shutdownEngine(const ShutdownOptions& options);

}  // namespace mirn::control
