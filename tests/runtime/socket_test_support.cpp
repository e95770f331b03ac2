/*
 * Plain blocking IPv4 socket helpers for tests: echo servers for TCP and UDP, clients, and
 * functions that send and read whole texts. A server binds its socket, if asked inside another
 * network namespace, learns its port and only then starts its thread, so the port is known once
 * the constructor returns. The destructors wake the blocked thread and join it. Failures in
 * setting up and sending are thrown, while the reading helpers return what they got.
 */
#include "socket_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace mirn::testing {
namespace {

// Reads errno, so it has to be called right after the system call that failed, with nothing
// between that could change it.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_in addressOf(const std::string& address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  // Takes numeric addresses only and looks up no names. Malformed text gives 0 without setting
  // errno, hence an exception of its own instead of fail().
  if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return socketAddress;
}

// Gives the real port after a bind to port 0, where the kernel made the choice.
std::uint16_t boundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail("getsockname");
  return ntohs(bound.sin_port);
}

UniqueFd boundSocket(int type, const std::string& address, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  const sockaddr_in socketAddress = addressOf(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0) fail("bind");
  return fd;
}

// Runs `make` inside the network namespace at `netnsPath` (or here), on a
// thread of its own, since a namespace switch holds for one thread.
template <class Make>
UniqueFd inNamespace(const std::optional<std::string>& netnsPath, Make make) {
  if (!netnsPath) return make();
  UniqueFd made;
  // An exception that leaves a thread's function ends the whole process, so it is carried over and
  // thrown again in the caller after the join.
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const UniqueFd ns(::open(netnsPath->c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) fail("setns " + *netnsPath);
      // A socket belongs for good to the namespace it was created in, so the caller can use it
      // from its own thread, which never switched.
      made = make();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return made;
}

}  // namespace

TcpServer::TcpServer(Handler handler, const std::string& address, const std::optional<std::string>& netnsPath)
    : handler_(std::move(handler)) {
  listener_ = inNamespace(netnsPath, [&] {
    UniqueFd fd = boundSocket(SOCK_STREAM, address, 0);
    if (::listen(fd.get(), 512) != 0) fail("listen");
    return fd;
  });
  port_ = boundPort(listener_.get());
  // Started last, when the listener and the port are set, so the thread can read the listener
  // without a lock.
  acceptor_ = std::thread([this] {
    for (;;) {
      const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // An interrupted call or a client that gave up early concerns one attempt only. Other
        // errors end the loop, among them the one that follows the shutdown in the destructor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([this, connection] {
        // Closes the connection when the handler returns, so a handler must not close the
        // descriptor itself. Handlers of several connections run at the same time.
        const UniqueFd owned(connection);
        handler_(connection);
      });
    }
  });
}

TcpServer::~TcpServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  // The acceptor goes first, so that no connection can be added while the others are joined.
  // Joining waits for each handler to return; with echoUntilEof that means until its client has
  // stopped sending.
  acceptor_.join();
  const std::lock_guard lock(mutex_);
  for (auto& connection : connections_) connection.join();
}

UdpEchoServer::UdpEchoServer(const std::string& address, std::uint16_t port,
                             const std::optional<std::string>& netnsPath) {
  socket_ = inNamespace(netnsPath, [&] { return boundSocket(SOCK_DGRAM, address, port); });
  port_ = boundPort(socket_.get());
  thread_ = std::thread([this] {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    std::vector<char> buffer(65536);
    for (;;) {
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      const ssize_t count =
          ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
      // Checked before the count, because the wake-up may arrive as an empty datagram or as an
      // error, and neither is to be echoed.
      if (stopping_) return;
      // A failed receive does not stop the server; only the flag does.
      if (count < 0) continue;
      lastSenderPort_ = ntohs(sender.sin_port);
      ::sendto(socket_.get(), buffer.data(), static_cast<std::size_t>(count), 0,
               reinterpret_cast<const sockaddr*>(&sender), length);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  // Set before the wake-up: otherwise the thread could wake, find the flag unset and block again.
  stopping_ = true;
  // A datagram to itself wakes the receiving thread.
  const UniqueFd waker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&self), &length);
  ::shutdown(socket_.get(), SHUT_RDWR);
  ::sendto(waker.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&self), length);
  thread_.join();
}

void echoUntilEof(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Ends at end of file and on a read error alike.
    if (count <= 0) return;
    sendAll(fd, std::string(buffer, static_cast<std::size_t>(count)));
  }
}

UniqueFd connectTcp(std::uint16_t port, const std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  const sockaddr_in target = addressOf(address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) fail("connect");
  return fd;
}

// One send may take only part of the bytes, so it goes on from where the last one stopped until
// all are handed over.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and end the test process;
    // this way it becomes an EPIPE error that is thrown.
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("send");
    sent += static_cast<std::size_t>(count);
  }
}

// Blocks until the peer closes its sending side. A read error ends it too, and what arrived until
// then is returned.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string readExactly(int fd, std::size_t count) {
  std::string text(count, '\0');
  std::size_t received = 0;
  while (received < count) {
    const ssize_t got = ::read(fd, text.data() + received, count - received);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
  }
  // If the stream ended early the text is shorter than asked for, without an exception, so callers
  // see it by the length.
  text.resize(received);
  return text;
}

UniqueFd udpClient(int receiveTimeoutMs) {
  UniqueFd fd = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  // Splits the milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A limit of 0
  // means waiting without end.
  const timeval limit{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void sendDatagram(int fd, const std::string& bytes, std::uint16_t port, const std::string& address) {
  const sockaddr_in target = addressOf(address, port);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
    fail("sendto");
  }
}

std::optional<std::string> receiveDatagram(int fd) {
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    // A refusal reported on this socket is not a datagram; keep waiting.
    if (count < 0 && errno == ECONNREFUSED) continue;
    // Mostly the receive timeout of udpClient running out. An empty datagram is different: it
    // gives an empty string, not nullopt.
    if (count < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
}

// The port is free again on return, as the socket is closed with this scope; nothing reserves it
// for the caller. The type matters because TCP and UDP ports are counted apart.
std::uint16_t unusedPort(int type) {
  const UniqueFd fd = boundSocket(type, "127.0.0.1", 0);
  return boundPort(fd.get());
}

std::string randomBytes(std::size_t count, unsigned seed) {
  // The standard fixes the output of mt19937, so the same seed gives the same bytes on each run
  // and a failure can be repeated.
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace mirn::testing
