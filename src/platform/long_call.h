// Blocking calls that may take long or never return (a container's stop with
// its grace period, a wait for a process without a limit) run on a thread of
// their own, never on the worker pool: a few such calls must not starve the
// short file work that the stores and logs queue there.
#pragma once

#include "platform/worker_pool.h"

#include <thread>
#include <utility>

namespace mirn {

// Runs `work` on a new detached thread and resumes the awaiting coroutine on
// its own executor with the result, or with the exception `work` threw. The
// thread ends with the call; a call that never returns keeps only its own
// thread.
template <class Work>
auto runLongCall(Work work) {
  auto startThread = [](auto task) { std::thread(std::move(task)).detach(); };
  return runLaunched(std::move(startThread), std::move(work));
}

}  // namespace mirn
