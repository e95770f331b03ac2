// The engine's control socket: a sequenced-packet Unix-domain socket in a
// folder only the engine's user can enter, one connection per client, one
// JSON request per message (see logic/control/control_protocol.h), each
// handed to a ControlDelegate and answered when its reply comes. Refused
// messages are answered and the connection goes on. The server closes a
// connection only beyond its bound on connections (at once) or when the
// client leaves more than a bound of replies unread; the processes a
// connection created and never started are withdrawn when it closes. A
// connection holds a bounded number of those, and the descriptors they were
// sent count in the server's budget until they start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace mirn {

class ControlDelegate;
class DescriptorBudget;

class ControlSocketServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlSocketServer {
 public:
  // `connections` bounds the open connections (one descriptor each); empty:
  // a sixteenth of the process's open-descriptor limit.
  ControlSocketServer(asio::any_io_executor executor, std::filesystem::path path, ControlDelegate& delegate,
                      std::shared_ptr<DescriptorBudget> connections = {});
  // Stops the server; the executor must still run.
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Makes the socket's folder (0700) when it is missing and refuses one that
  // is a link, another user's, or open to group or others; takes the lock
  // `<path>.lock` for the life of the server ("Another engine is already
  // listening on <path>" when another process holds it); replaces a stale
  // socket file; binds with mode 0600 and listens. Throws
  // ControlSocketServerError, SocketDirectoryError or
  // std::filesystem::filesystem_error.
  void listen();
  // Accepts and serves connections on the executor until `stop`.
  void start();
  // Closes the listener and every connection; replies still to come are
  // dropped. The lock is released with the server.
  void stop();

  const std::filesystem::path& path() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirn
