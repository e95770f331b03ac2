/*
 * Binds a Unix socket at a path, waits for one connection and takes a single descriptor out of the
 * ancillary data of its first message. The constructor leaves a listening socket or throws. After
 * a wait that ran out, receiveMaster can be called again, since the listener stays open.
 */
#include "runtime/linux/console_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw RuntimeError(RuntimeErrorCode::internal, what + ": " + std::strerror(errno));
}

}  // namespace

ConsoleSocket::ConsoleSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes: a path of 107 fits with its NUL, one of 108 is refused, so
  // the copy below stays in bounds.
  if (path_.size() >= sizeof address.sun_path) {
    throw RuntimeError(RuntimeErrorCode::internal, "console socket path too long: " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // Non-blocking, so accept4 cannot hang if the peer left after poll; on Linux the accepted socket
  // does not inherit this.
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) fail("cannot create a console socket");
  ::unlink(path_.c_str());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot bind the console socket " + path_);
  }
  if (::listen(listener_.get(), 1) != 0) fail("cannot listen on the console socket " + path_);
}

ConsoleSocket::~ConsoleSocket() { ::unlink(path_.c_str()); }

std::optional<UniqueFd> ConsoleSocket::receiveMaster(int timeoutMs) {
  pollfd ready{listener_.get(), POLLIN, 0};
  // A poll error, EINTR included, also gives nullopt, possibly before the timeout has passed.
  if (::poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
  const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return std::nullopt;

  char data[256];
  iovec vector{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The runtime sends at once after connecting; block for it.
  ssize_t received = 0;
  do {
    // The descriptor arrives close-on-exec, so a program spawned meanwhile by another thread
    // cannot inherit it.
    received = ::recvmsg(connection.get(), &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) fail("cannot receive the terminal on " + path_);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      return UniqueFd(fd);
    }
  }
  // Also reached when the peer closes without sending: recvmsg returns 0 and there is no header.
  throw RuntimeError(RuntimeErrorCode::internal, "the runtime sent no terminal on " + path_);
}

}  // namespace mirn::runtime
