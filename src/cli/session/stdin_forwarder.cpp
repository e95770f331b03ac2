#include "cli/session/stdin_forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "cli/session/write_all.h"

namespace mirn::cli {

StdinForwarder::StdinForwarder(int source, UniqueFd pipe, bool closeAtEnd)
    : source_(source), pipe_(std::move(pipe)), closeAtEnd_(closeAtEnd), wakeup_(::eventfd(0, EFD_CLOEXEC)) {
  if (!wakeup_) throw std::system_error(errno, std::generic_category(), "eventfd");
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

void StdinForwarder::run() {
  std::vector<char> buffer(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  for (;;) {
    pollfd watched[2] = {{source_, POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    const ssize_t count = ::read(source_, buffer.data(), buffer.size());
    if (count > 0) {
      writeAll(pipe_.get(), buffer.data(), static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (closeAtEnd_) pipe_.reset();
}

}  // namespace mirn::cli
