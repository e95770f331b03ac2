// A registry that misbehaves on purpose, on a loopback address: each
// connection is answered on a thread of its own by the test's handler, which
// may answer at once, trickle its body, send a body without end, or send
// nothing at all. Whatever it does ends when the client goes away or the
// server is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "registry/loopback_http_server.h"

namespace mirn::testing {

class HostileRegistry;

// One client connection, as the handler sees it.
class HostileConnection {
 public:
  HostileConnection(HostileRegistry& server, int descriptor) : server_(server), descriptor_(descriptor) {}

  // A whole answer with a Content-Length.
  void answer(int status, const std::string& body, const std::map<std::string, std::string>& headers = {});
  // An answer whose declared body comes `bytesPerSecond` at a time.
  void answerSlowly(int status, const std::string& body, std::size_t bytesPerSecond);
  // A chunked answer whose body never ends.
  void answerEndlessly(int status);
  // A redirect to `location` whose chunked body never ends, on a connection
  // it leaves open for more requests, so a client that follows it reads the
  // body first.
  void redirectEndlessly(const std::string& location);
  // Sends nothing until the client goes away or the server stops.
  void stall();

 private:
  // False once the client has gone or the server stops.
  bool send(const std::string& bytes);
  bool pause(int milliseconds);
  // Chunks of a body without end, until the client goes away.
  void sendChunksForEver();

  HostileRegistry& server_;
  int descriptor_;
};

class HostileRegistry {
 public:
  using Handler = std::function<void(const HttpRequest&, HostileConnection&)>;

  explicit HostileRegistry(Handler handler);
  ~HostileRegistry();
  HostileRegistry(const HostileRegistry&) = delete;
  HostileRegistry& operator=(const HostileRegistry&) = delete;

  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }
  // Connections whose handler has not returned yet.
  int openConnections() const { return open_.load(); }
  // Body bytes sent so far over every connection.
  std::size_t bytesSent() const { return sent_.load(); }
  // The targets requested so far, in order.
  std::vector<std::string> targets() const;

 private:
  friend class HostileConnection;
  void accept();
  void serve(UniqueFd connection);

  Handler handler_;
  UniqueFd listener_;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace mirn::testing
