// The engine's own listener for its gRPC socket. gRPC 1.51's listener stops
// for good after one failed accept (a process out of descriptors: EMFILE),
// so the API would stay deaf after the shortage ended. This one accepts on a
// thread of its own and hands every connection to the gRPC server; a failed
// accept never ends it: it tries again 100 ms later (descriptors, files or
// memory may have been freed), logging the first failure of a burst and the
// recovery.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/logger.h"
#include "platform/unique_fd.h"

namespace mirn {

class GrpcListener {
 public:
  // Gets the listening socket and each accepted connection (non-blocking,
  // close-on-exec) on the listener's thread; must not block.
  using Accepted = std::function<void(int listener, UniqueFd connection)>;

  // Binds a Unix-domain stream socket at `path` (replacing a socket file
  // there), listens and starts accepting. Throws std::system_error.
  GrpcListener(std::filesystem::path path, Accepted accepted);
  // Stops accepting and removes the socket file.
  ~GrpcListener();
  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;

 private:
  void run();
  // Waits `milliseconds` for the stop; true when it came.
  bool stopWithin(int milliseconds) const;

  const std::filesystem::path path_;
  const Accepted accepted_;
  const Logger logger_{"software.quorvantic.Mirn.XPCService", "GrpcListener"};
  UniqueFd listener_;
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace mirn
