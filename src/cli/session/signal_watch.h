// The signals an interactive session handles itself, with real handlers
// (asio's signal_set): a signalfd would see only signals that every thread
// blocks, and the engine client's gRPC threads do not.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace mirn {
class EngineClient;
}

namespace mirn::cli {

// With `tty`: SIGWINCH sends the new size of fd 1 (when it is a terminal) with
// a detached ResizeProcess. With `interactive` and no `tty`: SIGHUP and
// SIGTERM end the tool as they would have, once a KillProcess has passed them
// on to the process (or a short bound has passed): the process has no
// terminal that would hang up. The engine signals the process's group, so
// what the process runs is told too, as a terminal's foreground job is. Either way SIGINT is noted; in `raw` mode,
// where Ctrl-C reaches the process as a byte, that is all; otherwise it sends
// a detached KillProcess with signal 2, and a second SIGINT, or a process
// that has not ended within a grace (see processEnded), ends the tool as
// SIGINT would. Nothing is watched without `tty` and `interactive`. Failures
// of those calls are ignored. A noted SIGINT makes `interrupted()` readable,
// for the output copies (see OutputCopier).
// Ends the tool as the signal would have, so its caller sees 128 + n.
void endBySignal(int number);

class SignalWatch {
 public:
  SignalWatch(asio::any_io_executor executor, std::shared_ptr<EngineClient> client, std::string processId,
              bool interactive, bool tty, bool raw);
  // Stops watching. The watched signals stay ignored: the tool exits right
  // after the session.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Returns at once unless an ending signal came; then it never returns, as
  // the tool ends by that signal once it was passed on.
  asio::awaitable<void> awaitEndingSignal();

  // The process has ended: an interrupt no longer waits for its end.
  void processEnded();

  // A descriptor that is readable once a SIGINT came, -1 when nothing is
  // watched.
  int interrupted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirn::cli
