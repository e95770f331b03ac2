#include "cli/session/output_copier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/standard_output.h"

namespace mirn::cli {

namespace {

// A pipe whose reader went without taking all that was written into it
// (`| head -c 10` after the copy's last write): that output is lost as
// surely as by a write that failed.
void noteUnreadOutput(int target) {
  struct stat status {};
  if (::fstat(target, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  pollfd watched{target, 0, 0};
  int unread = 0;
  if (::poll(&watched, 1, 0) == 1 && (watched.revents & POLLERR) != 0 && ::ioctl(target, FIONREAD, &unread) == 0 &&
      unread > 0) {
    noteReaderGone(target);
  }
}

}  // namespace

OutputCopier::OutputCopier(UniqueFd pipe, int target, int interrupt, std::function<void()> endByInterrupt)
    : pipe_(std::move(pipe)),
      target_(target),
      interrupt_(interrupt),
      endByInterrupt_(std::move(endByInterrupt)),
      wakeup_(::eventfd(0, EFD_CLOEXEC)) {
  if (!wakeup_) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

OutputCopier::~OutputCopier() {
  if (!thread_.joinable()) return;
  // A session that failed while the process may still hold the pipe's write
  // end: end of file may never come.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
  thread_.join();
}

void OutputCopier::finish() {
  if (thread_.joinable()) thread_.join();
  noteUnreadOutput(target_);
}

void OutputCopier::run() {
  std::array<char, 65536> buffer;
  for (;;) {
    pollfd watched[2] = {{pipe_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const ssize_t count = ::read(pipe_.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    if (!copyOut(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return;
  }
}

bool OutputCopier::copyOut(std::string_view bytes) {
  while (!bytes.empty()) {
    // A reader that stalls must not hold an abandoned copy: the write waits
    // here, beside the wake-up, and then takes no more than a writable pipe
    // takes without blocking.
    // poll() skips a negative descriptor: without `interrupt_` nothing but
    // the target and the wake-up is watched.
    pollfd watched[3] = {{target_, POLLOUT, 0}, {wakeup_.get(), POLLIN, 0}, {interrupt_, POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[1].revents != 0) return false;
    if (watched[0].revents == 0) {
      if (watched[2].revents != 0 && endByInterrupt_) {
        endByInterrupt_();
        return false;
      }
      continue;
    }
    const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    if (!writeOutput(target_, bytes.substr(0, piece))) {
      // The reader has gone (`| head -1`), or the output takes no more (a
      // full disk): as in a pipeline, the writer learns it. Closing this end
      // makes the engine's next write fail, and the engine closes the
      // process's end of the stream in turn. The failure is noted for the
      // tool's status.
      pipe_.reset();
      return false;
    }
    bytes.remove_prefix(piece);
  }
  return true;
}

}  // namespace mirn::cli
