// Plain blocking sockets for forwarder tests: servers that run a handler per
// connection or echo datagrams on their own threads, and small client calls.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::testing {

// The forwarders under test listen and connect on IPv4 loopback.
inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Listens on `address`:0 and runs `handler` with each accepted connection
// on a thread of its own. The listener and handlers are created inside the
// network namespace at `netnsPath` when one is given.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpServer(Handler handler, const std::string& address = "127.0.0.1",
                     const std::optional<std::string>& netnsPath = std::nullopt);
  ~TcpServer();

  std::uint16_t port() const { return port_; }

 private:
  Handler handler_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Sends every datagram back to where it came from.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                         const std::optional<std::string>& netnsPath = std::nullopt);
  ~UdpEchoServer();

  std::uint16_t port() const { return port_; }
  // The source port of the last datagram received.
  std::uint16_t lastSenderPort() const { return lastSenderPort_; }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint16_t> lastSenderPort_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Echoes what it reads until end of file, then closes.
void echoUntilEof(int fd);

UniqueFd connectTcp(std::uint16_t port, const std::string& address = "127.0.0.1");
void sendAll(int fd, const std::string& bytes);
// Reads until end of file (or a reset, which ends it the same way).
std::string readToEnd(int fd);
std::string readExactly(int fd, std::size_t count);

// A UDP socket bound to 127.0.0.1:0 with a receive time limit, so a lost
// datagram fails a test instead of hanging it.
UniqueFd udpClient(int receiveTimeoutMs = 5000);
void sendDatagram(int fd, const std::string& bytes, std::uint16_t port, const std::string& address = "127.0.0.1");
// Empty when the time limit passed.
std::optional<std::string> receiveDatagram(int fd);

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t unusedPort(int type);

std::string randomBytes(std::size_t count, unsigned seed);

}  // namespace mirn::testing
