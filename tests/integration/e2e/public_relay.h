// A way out for the engine's registry requests, and for nothing else: an HTTP
// CONNECT relay listening on the loopback of the test binary's own network
// namespace, whose outbound connections are made in the namespace of the
// process that started the binary. The engine, its bridge and its containers
// stay in the test's namespace; only what the engine sends through the relay
// as its HTTPS proxy leaves it. Only port 443 is relayed.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::testing {

class PublicRelay {
 public:
  // Opens the starting process's network namespace and listens on a free
  // loopback port; throws when either fails.
  PublicRelay();
  // Stops listening, ends every relayed connection and joins their threads.
  ~PublicRelay();
  PublicRelay(const PublicRelay&) = delete;
  PublicRelay& operator=(const PublicRelay&) = delete;

  // "http://127.0.0.1:<port>", for https_proxy.
  std::string proxyUrl() const;

 private:
  void acceptConnections();
  void relay(UniqueFd client);
  // Connects to host:port from the outer namespace; invalid on failure.
  UniqueFd connectOutside(const std::string& host, const std::string& port);
  // Registers a socket that stop shuts down; false once stopping.
  bool track(int fd);
  void untrack(int fd);

  UniqueFd outside_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace mirn::testing
