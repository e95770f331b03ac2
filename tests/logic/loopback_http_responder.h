// A small HTTP server on 127.0.0.1 for tests: answers every request with the
// reply that `answer` chooses for its path, one request per connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logic/loopback_address.h"
#include "platform/unique_fd.h"

namespace mirn::testing {

// An empty location sends no Location header. When silent is set, the other fields are not used.
struct HttpReply {
  int status = 200;
  std::string location;
  // Read the request and never answer.
  bool silent = false;
};

class LoopbackHttpResponder {
 public:
  using Answer = std::function<HttpReply(const std::string& path)>;

  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket is
  // listening before the constructor returns, so a client may connect at once. The thread starts
  // last because serve() uses the descriptors set up before it.
  explicit LoopbackHttpResponder(Answer answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopbackAddress(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(bound.sin_port);
    // Closing time is signalled through this pipe, since poll waits without a timeout and would
    // not notice a flag.
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    stopRead_.reset(ends[0]);
    stopWrite_.reset(ends[1]);
    thread_ = std::thread([this] { serve(); });
  }
  // The byte wakes the poll, and the join makes sure that serve() has left before the members it
  // uses are destroyed.
  ~LoopbackHttpResponder() {
    (void)!::write(stopWrite_.get(), "x", 1);
    thread_.join();
  }
  LoopbackHttpResponder(const LoopbackHttpResponder&) = delete;
  LoopbackHttpResponder& operator=(const LoopbackHttpResponder&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, as the server's thread may be appending at the same time.
  std::vector<std::string> paths() const {
    const std::lock_guard lock(mutex_);
    return paths_;
  }
  // Called on the server's thread after each request has been read.
  void onRequest(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void serve() {
    // Holds silent connections open until serve() returns. Closing one would end the client's wait
    // early instead of letting it time out.
    std::vector<UniqueFd> unanswered;
    while (true) {
      pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      // Looked at before the listener, so a queued connection does not delay the stop.
      if (waits[1].revents) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      const std::string path = readRequestPath(connection.get());
      std::function<void()> hook;
      {
        const std::lock_guard lock(mutex_);
        // Stored before the reply is sent, so a client that has its answer can rely on finding its
        // path in paths().
        paths_.push_back(path);
        // Copied under the lock and called after it is released, so a hook may itself call paths()
        // without a deadlock.
        hook = hook_;
      }
      const HttpReply reply = answer_(path);
      if (reply.silent) {
        unanswered.push_back(std::move(connection));
      } else {
        // The length of 2 matches the body "ok" sent below.
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nContent-Length: 2\r\n";
        if (!reply.location.empty()) text += "Location: " + reply.location + "\r\n";
        text += "Connection: close\r\n\r\nok";
        (void)!::write(connection.get(), text.data(), text.size());
      }
      if (hook) hook();
    }
  }

  // Reads up to the blank line that ends the headers, then takes the text between the first two
  // spaces: in "GET /a HTTP/1.1" they are at 3 and 6, so two characters from index 4 give "/a". A
  // connection that closes early without a full request line gives an empty path.
  static std::string readRequestPath(int connection) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    const auto start = request.find(' ');
    const auto end = request.find(' ', start + 1);
    return start == std::string::npos || end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
  }

  Answer answer_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  int port_ = 0;
  // Guards paths_ and hook_, which the test's thread and the server's thread share.
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::function<void()> hook_;
  std::thread thread_;
};

}  // namespace mirn::testing
