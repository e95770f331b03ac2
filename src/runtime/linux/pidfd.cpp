/*
 * Opens pidfds by raw system call and polls them without blocking.
 */
#include "runtime/linux/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirn::runtime {

UniqueFd openPidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool hasEnded(const UniqueFd& pidfd) {
  pollfd watched{pidfd.get(), POLLIN, 0};
  // With a zero timeout, 0 means the process still runs.
  return ::poll(&watched, 1, 0) != 0;
}

}  // namespace mirn::runtime
