/*
 * Accepts loopback connections on one thread and serves each on another, where the request head is
 * read, its target recorded and the test's handler called. The handler answers through a
 * HostileConnection, whose methods are all built on send() and pause(). Both wait in short steps
 * and return false when the client has gone or stopping_ is set, which is how even an endless
 * answer comes to its end. The counters are atomic, and the list of targets is guarded by the
 * mutex.
 */
#include "registry/hostile_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace mirn::testing {

namespace {

// The longest single poll, so a waiting loop looks at stopping_ about every 50 ms.
constexpr int kStepMilliseconds = 50;

// Leaves out the closing blank line, so that callers can add their own framing headers.
std::string headOf(int status, const std::map<std::string, std::string>& headers) {
  std::string head = httpStatusLine(status);
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

// The head of an answer whose body of `length` bytes follows.
std::string headWithLength(int status, const std::map<std::string, std::string>& headers, std::size_t length) {
  return headOf(status, headers) + "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

bool HostileConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (server_.stopping_) return false;
    pollfd writable{descriptor_, POLLOUT, 0};
    if (::poll(&writable, 1, kStepMilliseconds) <= 0) continue;
    if ((writable.revents & (POLLERR | POLLHUP)) != 0) return false;
    // The send never blocks, so a client that stops reading cannot hold the thread past a stop; a
    // partial send moves `done` on and the loop goes round again. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const auto count = ::send(descriptor_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool HostileConnection::pause(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (server_.stopping_) return false;
    // A client that closed its end makes the socket readable at its end of file.
    pollfd closed{descriptor_, POLLRDHUP, 0};
    // poll reports POLLERR and POLLHUP without being asked, so a reset connection ends the wait as
    // well as an orderly close.
    if (::poll(&closed, 1, kStepMilliseconds) > 0) return false;
  }
  return true;
}

void HostileConnection::answer(int status, const std::string& body, const std::map<std::string, std::string>& headers) {
  if (!send(headWithLength(status, headers, body.size()))) return;
  // Counts body bytes only, and only once the whole body has been handed to the socket.
  if (send(body)) server_.sent_ += body.size();
}

void HostileConnection::answerSlowly(int status, const std::string& body, std::size_t bytesPerSecond) {
  if (!send(headWithLength(status, {}, body.size()))) return;
  // With 2500 bytes at 1000 a second, the pieces are 1000, 1000 and 500, each followed by a
  // one-second pause. The rate must be above zero, or `at` would not advance.
  for (std::size_t at = 0; at < body.size(); at += bytesPerSecond) {
    const auto piece = body.substr(at, bytesPerSecond);
    if (!send(piece)) return;
    server_.sent_ += piece.size();
    if (!pause(1000)) return;
  }
}

void HostileConnection::answerEndlessly(int status) {
  if (!send(headOf(status, {{"Content-Type", "application/json"}}) +
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  sendChunksForEver();
}

void HostileConnection::redirectEndlessly(const std::string& location) {
  if (!send(headOf(307, {{"Location", location}, {"Content-Type", "text/html"}}) +
            "Transfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  sendChunksForEver();
}

void HostileConnection::sendChunksForEver() {
  const std::string data(64 * 1024, 'x');
  char size[32];
  // Chunk sizes are written in hexadecimal: 65536 bytes give "10000". The zero-size chunk that
  // would end the body is never sent.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  const std::string chunk = size + data + "\r\n";
  while (send(chunk)) server_.sent_ += data.size();
}

void HostileConnection::stall() {
  while (pause(1000)) {
  }
}

HostileRegistry::HostileRegistry(Handler handler) : handler_(std::move(handler)) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, which getsockname then reads back
  // for host_.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0) {
    throw std::runtime_error("Cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Started last, since the new thread uses the listener at once.
  acceptor_ = std::thread([this] { accept(); });
}

HostileRegistry::~HostileRegistry() {
  stopping_ = true;
  // The acceptor is joined first because it alone adds to connections_; after that the vector can
  // be walked without a lock. A handler has to return once its calls end, or the second join waits
  // for it.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

std::vector<std::string> HostileRegistry::targets() const {
  const std::lock_guard lock(mutex_);
  return targets_;
}

void HostileRegistry::accept() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kStepMilliseconds) <= 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    // Counted before the thread starts, so a connection is already seen as open while its request
    // is still being read.
    ++open_;
    connections_.emplace_back([this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
  }
}

void HostileRegistry::serve(UniqueFd connection) {
  std::string head;
  char buffer[4096];
  // A head without its blank line, whether cut short or past 64 KiB, leaves the loop too, but is
  // neither recorded nor given to the handler.
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    pollfd readable{connection.get(), POLLIN, 0};
    if (::poll(&readable, 1, kStepMilliseconds) <= 0) continue;
    const auto count = ::read(connection.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    head.append(buffer, static_cast<std::size_t>(count));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    const auto request = parseHttpRequest(head.substr(0, head.find("\r\n\r\n")));
    {
      const std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
    }
    HostileConnection answering(*this, connection.get());
    // Called after the lock is released, so a handler that stalls does not block targets() or
    // other connections.
    handler_(request, answering);
  }
  --open_;
}

}  // namespace mirn::testing
