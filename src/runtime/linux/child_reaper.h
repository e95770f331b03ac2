// Every child of the engine is spawned and awaited here. The engine is a child
// subreaper, so container init processes come back to it when the OCI runtime
// that forked them exits; one thread reaps every child with waitpid(-1) and
// hands each status to whoever registered that pid. Any other waitpid in the
// process would race that thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirn::runtime {

// What a spawned program gets: its arguments (argv[0] is the path run), the
// environment ("K=V"; empty keeps the engine's), the descriptors for its
// standard streams (-1 gives /dev/null), and `inherited`, open files it gets
// as descriptors 3, 4, ... in that order (it names them /proc/self/fd/3,
// ...). No other descriptor reaches it.
struct SpawnRequest {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::vector<int> inherited;
};

// The exit code of a wait status; a death by signal n reads 128 + n.
int exitCodeOf(int waitStatus);

class ChildReaper {
 public:
  // The process-wide reaper; its thread starts on first use.
  static ChildReaper& instance();

  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Starts a program and registers it; throws RuntimeError (internal) when it
  // cannot be started.
  pid_t spawn(const SpawnRequest& request);

  // Registers a process that became a child by other means (a container init
  // adopted through the subreaper, a fork). A status that arrived before this
  // call is kept for it.
  void expect(pid_t pid);

  // The wait status of a registered pid once it has exited; the registration
  // ends with it.
  int wait(pid_t pid);
  // As `wait`, but gives up after `timeout` (the registration stays).
  std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout);
  // Whether a registered pid has exited, without waiting.
  bool hasExited(pid_t pid);
  // Ends a registration without waiting; the status is discarded when it comes.
  void forget(pid_t pid);

 private:
  ChildReaper();
  ~ChildReaper();

  void run();
  void record(pid_t pid, int status);

  struct Entry {
    std::optional<int> status;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, Entry> registered_;
  // Statuses of pids nobody registered yet, oldest first; bounded, so orphans
  // that nobody ever claims are dropped.
  std::deque<std::pair<pid_t, int>> unclaimed_;
  // Counts spawns and adoptions, so a reaper that found no child knows when
  // to look again.
  std::uint64_t childGeneration_ = 0;
  std::thread thread_;
};

}  // namespace mirn::runtime
