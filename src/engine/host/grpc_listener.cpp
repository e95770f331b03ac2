/*
 * Takes connections off a Unix-domain socket on one thread and passes each to a callback. The
 * constructor binds and listens before it starts that thread, so setup errors reach the caller as
 * exceptions. The thread sleeps in poll on the listening socket and an eventfd; the destructor
 * writes the eventfd and joins the thread before it unlinks the path.
 */
#include "engine/host/grpc_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace mirn {

namespace {

std::system_error systemError(const std::string& what) { return {errno, std::generic_category(), what}; }

UniqueFd bindAndListen(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Leaves room for the terminating null: with Linux's 108-byte sun_path, 107 characters fit and
  // 108 are refused.
  if (text.size() >= sizeof(address.sun_path)) throw std::system_error(ENAMETOOLONG, std::generic_category(), text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw systemError("socket");
  if (::unlink(text.c_str()) != 0 && errno != ENOENT) throw systemError("Could not remove " + text);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw systemError("Could not bind " + text);
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) throw systemError("Could not listen on " + text);
  return socket;
}

}  // namespace

GrpcListener::GrpcListener(std::filesystem::path path, Accepted accepted)
    : path_(std::move(path)), accepted_(std::move(accepted)), listener_(bindAndListen(path_)) {
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) throw systemError("eventfd");
  thread_ = std::thread([this] { run(); });
}

GrpcListener::~GrpcListener() {
  // An eventfd takes an 8-byte value. Nothing reads the counter back, so it stays readable for
  // whichever poll looks next.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof(one));
  thread_.join();
  ::unlink(path_.c_str());
}

bool GrpcListener::stopWithin(int milliseconds) const {
  pollfd stop{stop_.get(), POLLIN, 0};
  return ::poll(&stop, 1, milliseconds) > 0;
}

void GrpcListener::run() {
  bool failing = false;
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // An interrupted poll falls through with both revents still 0 and so waits again.
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      logger_.error(std::string("Listener wait failed: ") + std::strerror(errno));
      if (stopWithin(100)) return;
      continue;
    }
    // Checked before the listener, so a pending connection cannot delay the stop.
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) {
      if (failing) logger_.info("Accepting connections again");
      failing = false;
      accepted_(listener_.get(), std::move(connection));
      continue;
    }
    const int error = errno;
    // Nothing waiting any more, or a client that left before it was taken.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
    if (!failing) logger_.error(std::string("Accept failed: ") + std::strerror(error));
    failing = true;
    // The refused connection can stay queued and keep the listener readable, so without this pause
    // the loop would spin.
    if (stopWithin(100)) return;
  }
}

}  // namespace mirn
