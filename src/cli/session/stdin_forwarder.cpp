#include "cli/session/stdin_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace mirn::cli {

StdinForwarder::StdinForwarder(int source, UniqueFd pipe, InputEnd atEnd)
    : source_(source), pipe_(std::move(pipe)), atEnd_(atEnd), wakeup_(::eventfd(0, EFD_CLOEXEC)) {
  if (!wakeup_) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The process's end ends the forwarding, so its reads must never wait:
  // three tools reading one pipe (or commands of one script reading one
  // terminal) all wake for one chunk, and two would block until more comes.
  // A pipe or terminal opened anew through /proc is a description of its own
  // whose flags the shell never sees (a pseudo-terminal's master side is not:
  // opening it makes a new terminal); a socket takes MSG_DONTWAIT; a regular
  // file or other device does not block a read.
  struct stat status {};
  if (::fstat(source, &status) == 0) {
    socket_ = S_ISSOCK(status.st_mode);
    unsigned int terminalNumber = 0;
    const bool terminal = ::isatty(source) == 1 && ::ioctl(source, TIOCGPTN, &terminalNumber) != 0;
    if (S_ISFIFO(status.st_mode) || terminal) {
      const std::string path = "/proc/self/fd/" + std::to_string(source);
      ownSource_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
  }
  // The pipe is this tool's own: a write that would wait takes no room, and
  // the thread waits for room in poll().
  const int flags = ::fcntl(pipe_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  thread_ = std::thread([this] { run(); });
}

StdinForwarder::~StdinForwarder() { stop(); }

void StdinForwarder::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
    thread_.join();
  }
  pipe_.reset();
}

ssize_t StdinForwarder::readSome(char* buffer, std::size_t size) const {
  if (ownSource_) return ::read(ownSource_.get(), buffer, size);
  if (socket_) return ::recv(source_, buffer, size, MSG_DONTWAIT);
  return ::read(source_, buffer, size);
}

bool StdinForwarder::forward(const char* bytes, std::size_t size) {
  while (size > 0) {
    pollfd watched[2] = {{pipe_.get(), POLLOUT, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[1].revents != 0) return false;
    if (watched[0].revents == 0) continue;
    const ssize_t written = ::write(pipe_.get(), bytes, std::min<std::size_t>(size, PIPE_BUF));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A failed write drops the input: the process no longer reads it.
    if (written <= 0) return true;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void StdinForwarder::run() {
  std::vector<char> buffer(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  for (;;) {
    // `source_` itself is watched, not the forwarder's own description: a
    // FIFO opened without waiting while it has no writer hides their end
    // from poll() until a writer comes, and the tool would never pass the
    // end of its input on.
    pollfd watched[2] = {{source_, POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      endInput();
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    const ssize_t count = readSome(buffer.data(), buffer.size());
    if (count > 0) {
      if (!forward(buffer.data(), static_cast<std::size_t>(count))) break;
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    endInput();
    break;
  }
}

void StdinForwarder::endInput() {
  if (atEnd_ == InputEnd::close) pipe_.reset();
}

}  // namespace mirn::cli
