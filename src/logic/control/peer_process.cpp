/*
 * Learns from the kernel which process holds the other end of a connected socket and watches that
 * process for its exit. The first function turns the peer's process id into a pidfd, and the
 * second polls that pidfd. A failed system call surfaces as LaunchError, except for a peer that
 * has already gone and a wait cut short by a signal.
 */
#include "logic/control/peer_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "logic/control/engine_launcher.h"

namespace mirn::control {

std::optional<UniqueFd> peerProcess(int socket, const std::string& path) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throw LaunchError("Could not learn the engine's process: " + systemText(errno));
  }
  if (credentials.pid == ::getpid()) throw LaunchError(path + " is served by this process");
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
  if (!pidfd) {
    // ESRCH means the peer ended before it could be opened, an ordinary outcome that the caller
    // sees as an empty result.
    if (errno == ESRCH) return std::nullopt;
    throw LaunchError("Could not follow the engine's process: " + systemText(errno));
  }
  return pidfd;
}

bool endsWithin(const UniqueFd& pidfd, std::chrono::milliseconds timeout) {
  pollfd ended{pidfd.get(), POLLIN, 0};
  // Fixed once, so a poll restarted after a signal waits only for the remainder: 500 ms
  // interrupted after 200 continues with 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which still
    // checks once.
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw LaunchError("Could not wait for the engine: " + systemText(errno));
  }
}

}  // namespace mirn::control
