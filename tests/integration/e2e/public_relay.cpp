/*
 * Runs an HTTP CONNECT proxy that accepts clients in one network namespace and reaches servers
 * from another. One thread accepts; each client then gets its own thread, which reads the request,
 * connects outward and copies bytes both ways. A connection needs its own thread because setns
 * moves only the calling thread. Open sockets are kept in a set under the mutex, so that the
 * destructor can shut them down and wake threads blocked on them before it joins them.
 */
#include "e2e/public_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace mirn::testing {

namespace {

constexpr int kHeadLimit = 8192;
constexpr int kWaitMilliseconds = 15000;

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return, where SIGPIPE would by
    // default kill the whole process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void answer(int fd, const std::string& statusLine) {
  const std::string head = statusLine + "\r\n\r\n";
  sendAll(fd, head.data(), head.size());
}

bool waitFor(int fd, short events, int milliseconds) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  // False on a timeout or a poll error, and also when only other conditions such as POLLHUP were
  // reported.
  return ready > 0 && (entry.revents & events) != 0;
}

// "CONNECT host:443 HTTP/1.1": host and port, or nothing for any other line.
bool parseConnect(const std::string& line, std::string& host, std::string& port) {
  if (!line.starts_with("CONNECT ")) return false;
  const std::size_t end = line.find(' ', 8);
  if (end == std::string::npos) return false;
  const std::string target = line.substr(8, end - 8);
  // The last colon splits off the port, so IPv6 works: "CONNECT [::1]:443 HTTP/1.1" gives the
  // target "[::1]:443", split at index 5 into "::1" without its brackets and "443".
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

PublicRelay::PublicRelay() {
  const std::string outside = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  outside_.reset(::open(outside.c_str(), O_RDONLY | O_CLOEXEC));
  if (!outside_) throw std::runtime_error("cannot open " + outside + ": " + std::strerror(errno));
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address's port is still 0, so bind picks a free one and getsockname writes it back.
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("the relay cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last: a throw above leaves no running thread behind.
  acceptor_ = std::thread([this] { acceptConnections(); });
}

PublicRelay::~PublicRelay() {
  {
    // The lock is released before the joins, because ending connections need it in untrack.
    // Sockets are shut down here but closed by their own threads.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes accept().
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  // With the acceptor joined, nothing adds to this vector any more.
  for (std::thread& connection : connections_) connection.join();
}

std::string PublicRelay::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Shares the destructor's mutex, so a socket is either in the set when the shutdown walks it or
// refused here.
bool PublicRelay::track(int fd) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.insert(fd);
  return true;
}

void PublicRelay::untrack(int fd) {
  const std::lock_guard lock(mutex_);
  open_.erase(fd);
}

void PublicRelay::acceptConnections() {
  while (true) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      // A client that gave up before being accepted doesn't end the relay; other errors do,
      // including the one that follows the listener's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    connections_.emplace_back([this, fd = client.release()] { relay(UniqueFd(fd)); });
  }
}

void PublicRelay::relay(UniqueFd client) {
  if (!track(client.get())) return;
  // The request's head, to its empty line; what follows it is the tunnel's.
  std::string received;
  std::size_t headEnd;
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos && received.size() < kHeadLimit) {
    char buffer[1024];
    if (!waitFor(client.get(), POLLIN, kWaitMilliseconds)) break;
    const ssize_t count = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  std::string host;
  std::string port;
  if (headEnd == std::string::npos ||
      !parseConnect(received.substr(0, received.find("\r\n")), host, port)) {
    answer(client.get(), "HTTP/1.1 400 Bad Request");
  } else if (port != "443") {
    answer(client.get(), "HTTP/1.1 403 Forbidden");
  } else if (UniqueFd server = connectOutside(host, port); !server) {
    answer(client.get(), "HTTP/1.1 502 Bad Gateway");
  } else {
    answer(client.get(), "HTTP/1.1 200 Connection established");
    // Bytes sent right behind the head have already left the socket, so poll would never report
    // them; they are forwarded first.
    const std::string early = received.substr(headEnd + 4);
    sendAll(server.get(), early.data(), early.size());
    // Bytes both ways until either side ends or the relay stops.
    pollfd ends[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    bool open = true;
    while (open && ::poll(ends, 2, -1) >= 0) {
      for (int side = 0; side < 2 && open; ++side) {
        // Hang-ups and errors count too: recv then returns 0 or less and ends the tunnel.
        if (ends[side].revents == 0) continue;
        char buffer[65536];
        const ssize_t count = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
          open = false;
        } else {
          sendAll(ends[1 - side].fd, buffer, static_cast<std::size_t>(count));
        }
      }
    }
    untrack(server.get());
  }
  untrack(client.get());
}

UniqueFd PublicRelay::connectOutside(const std::string& host, const std::string& port) {
  // This thread is the connection's own: from here on its sockets, and the
  // name lookup's, belong to the outer namespace.
  if (::setns(outside_.get(), CLONE_NEWNET) != 0) return UniqueFd();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return UniqueFd();
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    // Non-blocking, so that each address gets at most the poll timeout to connect.
    UniqueFd server(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server || !track(server.get())) continue;
    const bool connected = ::connect(server.get(), candidate->ai_addr, candidate->ai_addrlen) == 0 ||
                           (errno == EINPROGRESS && waitFor(server.get(), POLLOUT, kWaitMilliseconds));
    int error = 0;
    socklen_t length = sizeof error;
    // Writable doesn't mean connected: SO_ERROR holds a refused connect's error. A returned socket
    // is blocking again and still tracked; relay untracks it.
    if (connected && ::getsockopt(server.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) & ~O_NONBLOCK);
      return server;
    }
    // Must precede the close at the end of this pass, after which the descriptor's number may
    // belong to another socket.
    untrack(server.get());
  }
  return UniqueFd();
}

}  // namespace mirn::testing
