// Holds a thread of another process at the return of the poll() it waits in,
// so that a test can take what that poll() reported before the thread reads
// it: the race that a reader sharing its input with other readers loses now
// and then, made to happen every time. Works through ptrace: the test must
// be allowed to trace the process (root, or its parent).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace mirn::testing {

// The thread of process `pid` that sleeps in poll() or ppoll() with a
// descriptor of `file` (compared by device and inode) among those it watches,
// or 0 when none does. A thread that spins on a poll() that returns at once
// is never found.
pid_t threadPollingOn(pid_t pid, const struct stat& file);

class PollReturnHold {
 public:
  // Stops `thread`, which waits in poll(); the poll() goes on once
  // `runToReturn` lets it.
  explicit PollReturnHold(pid_t thread);
  // Lets the thread go on.
  ~PollReturnHold();
  PollReturnHold(const PollReturnHold&) = delete;
  PollReturnHold& operator=(const PollReturnHold&) = delete;

  // Lets the poll() wait for what it waits for and stops the thread as it
  // returns, before it acts on what it found. The poll()'s result: the
  // number of descriptors it found ready, or -errno.
  long runToReturn();

 private:
  // Waits until the thread is stopped by its tracer.
  void awaitStop() const;

  pid_t thread_;
};

}  // namespace mirn::testing
