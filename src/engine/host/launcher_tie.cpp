/*
 * Watches the launcher's process through a pidfd, so that its end reaches this process through
 * `end_` instead of a kernel signal. `takeOver` first opens the pidfd, then clears the signal,
 * then starts a detached thread that sleeps in `poll`. That thread and `release` meet at one
 * mutex, so the launcher's end is judged either before the release or after it, never halfway.
 */
#include "engine/host/launcher_tie.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace mirn {

std::shared_ptr<LauncherTie> LauncherTie::takeOver(End end) {
  int signal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &signal) != 0 || signal == 0) return nullptr;
  const pid_t launcher = ::getppid();
  // The signal stays set until the launcher is followed: a launcher that
  // ends before kills this process as it would have before, so the pidfd is
  // the launcher's own.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0)));
  if (!process) {
    end("Cannot follow the launcher (pid " + std::to_string(launcher) + ") that started this engine: " +
        std::strerror(errno));
  }
  if (::prctl(PR_SET_PDEATHSIG, 0) != 0) {
    end(std::string("Cannot clear the parent-death signal the launcher set: ") + std::strerror(errno));
  }
  auto tie = std::make_shared<LauncherTie>(launcher, std::move(process), std::move(end));
  // The thread's copy of `tie` keeps the pidfd open while it polls, even if the caller drops its
  // own.
  std::thread([tie] {
    pollfd ended{tie->process_.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    tie->launcherEnded();
  }).detach();
  return tie;
}

LauncherTie::LauncherTie(pid_t launcher, UniqueFd process, End end)
    : launcher_(launcher), process_(std::move(process)), end_(std::move(end)) {}

void LauncherTie::release() {
  const std::lock_guard lock(mutex_);
  if (released_) return;
  // A timeout of 0 asks without waiting; it catches a launcher that has ended while the watching
  // thread has yet to get the mutex.
  pollfd ended{process_.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) > 0) end_(endedText());
  released_ = true;
}

void LauncherTie::launcherEnded() {
  const std::lock_guard lock(mutex_);
  if (!released_) end_(endedText());
}

std::string LauncherTie::endedText() const {
  return "The launcher that started this engine (pid " + std::to_string(launcher_) +
         ") ended before the engine held its data root: the engine ends";
}

}  // namespace mirn
