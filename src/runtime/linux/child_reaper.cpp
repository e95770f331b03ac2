/*
 * Starts programs with posix_spawn and collects the exit status of every child on one thread. That
 * thread blocks in waitpid and passes each result to record(), which stores it in the pid's
 * registration or, if there is none, in a bounded list that expect() searches later. Callers
 * register through spawn() or expect() and then collect through wait() or waitFor(), which end the
 * registration. One mutex guards the maps and the generation counter, and one condition variable
 * serves both the callers waiting for a status and the reaper waiting for a child.
 */
#include "runtime/linux/child_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/errors.h"

extern char** environ;

namespace mirn::runtime {
namespace {

// Statuses kept for pids that nobody has registered yet.
constexpr std::size_t kUnclaimedLimit = 4096;

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // The engine ignores SIGPIPE and may block signals in its threads; a
    // child starts with the defaults.
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // The two signal sets above take effect only with these flags.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class FileActions {
 public:
  explicit FileActions(const SpawnRequest& request) {
    posix_spawn_file_actions_init(&actions_);
    const int sources[] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int target = 0; target < 3; ++target) {
      if (sources[target] < 0) {
        // A negative source means no stream was given; the child still gets an open descriptor, so
        // a file it opens later cannot land on 0, 1 or 2.
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_adddup2(&actions_, sources[target], target);
      }
    }
    // Each inherited descriptor is first copied above every place one of
    // them takes, so that no copy into 3, 4, ... overwrites one still to be
    // copied; the copies close in this process with the actions.
    const int firstClosed = 3 + static_cast<int>(request.inherited.size());
    for (std::size_t index = 0; index < request.inherited.size(); ++index) {
      UniqueFd& above = inherited_.emplace_back(::fcntl(request.inherited[index], F_DUPFD_CLOEXEC, firstClosed));
      if (!above) {
        throw RuntimeError(RuntimeErrorCode::internal,
                           "cannot pass a descriptor to " + request.argv[0] + ": " + std::strerror(errno));
      }
      // The copy made here in the child lacks the close-on-exec flag of its source, so it survives
      // the exec.
      posix_spawn_file_actions_adddup2(&actions_, above.get(), 3 + static_cast<int>(index));
    }
    // Engine descriptors reach neither the runtime nor the containers.
    posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  // The actions refer to these descriptors by number, so they have to stay open until posix_spawn
  // has returned.
  std::vector<UniqueFd> inherited_;
};

// The pointers borrow the strings' storage, so `strings` has to outlive the result unchanged. The
// null at the end is what posix_spawn needs to find the end of the list.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// An exit with 3 gives 3 and a death by SIGKILL (9) gives 137. A status that is neither gives 255.
int exitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 255;
}

ChildReaper& ChildReaper::instance() {
  // Never destroyed: the reaper thread runs until the process ends.
  union Holder {
    Holder() : reaper() {}
    // The empty body leaves the reaper undestroyed. Destroying it would destroy a std::thread that
    // is still joinable, which calls std::terminate.
    ~Holder() {}
    ChildReaper reaper;
  };
  static Holder holder;
  return holder.reaper;
}

// The thread uses the other members at once, so thread_ has to stay the last one declared; members
// are initialised in that order.
ChildReaper::ChildReaper() : thread_([this] { run(); }) {}

ChildReaper::~ChildReaper() = default;

pid_t ChildReaper::spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw RuntimeError(RuntimeErrorCode::invalidArgument, "no program to run");
  const SpawnAttributes attributes;
  const FileActions actions(request);
  const auto argv = pointersTo(request.argv);
  const auto env = pointersTo(request.env);
  char* const* const envp = request.env.empty() ? environ : env.data();

  // Held across the spawn, so the reaper cannot hand out the status of a
  // child that exits at once before it is registered.
  const std::lock_guard lock(mutex_);
  pid_t pid = 0;
  // The path is used as given, with no PATH search. posix_spawn returns its error code and does
  // not report it through errno, hence strerror(error) below.
  const int error = posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp);
  if (error != 0) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "cannot run " + request.argv[0] + ": " + std::strerror(error));
  }
  // A kept status under the same pid belongs to an earlier process.
  std::erase_if(unclaimed_, [pid](const auto& item) { return item.first == pid; });
  registered_[pid] = Entry{};
  // Wakes the reaper thread if it found no children and went to sleep. All waiters are notified
  // because they share one condition variable with different predicates.
  ++childGeneration_;
  changed_.notify_all();
  return pid;
}

void ChildReaper::expect(pid_t pid) {
  const std::lock_guard lock(mutex_);
  Entry entry;
  // The child may have ended before anyone knew its pid. Its kept status then goes straight into
  // the registration, and wait() returns without blocking.
  const auto kept = std::find_if(unclaimed_.begin(), unclaimed_.end(),
                                 [pid](const auto& item) { return item.first == pid; });
  if (kept != unclaimed_.end()) {
    entry.status = kept->second;
    unclaimed_.erase(kept);
  }
  registered_[pid] = entry;
  ++childGeneration_;
  changed_.notify_all();
}

int ChildReaper::wait(pid_t pid) {
  std::unique_lock lock(mutex_);
  const auto found = registered_.find(pid);
  if (found == registered_.end()) {
    throw RuntimeError(RuntimeErrorCode::invalidState, "process " + std::to_string(pid) + " is not awaited");
  }
  // The lookup uses at(), so the registration has to stay in place until this wait ends: let one
  // thread wait per pid, and do not forget() it meanwhile.
  changed_.wait(lock, [&] { return registered_.at(pid).status.has_value(); });
  const int status = *registered_.at(pid).status;
  registered_.erase(pid);
  return status;
}

std::optional<int> ChildReaper::waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!registered_.contains(pid)) {
    throw RuntimeError(RuntimeErrorCode::invalidState, "process " + std::to_string(pid) + " is not awaited");
  }
  if (!changed_.wait_for(lock, timeout, [&] { return registered_.at(pid).status.has_value(); })) {
    return std::nullopt;
  }
  const int status = *registered_.at(pid).status;
  registered_.erase(pid);
  return status;
}

bool ChildReaper::hasExited(pid_t pid) {
  const std::lock_guard lock(mutex_);
  const auto found = registered_.find(pid);
  // A pid with no registration also reads as exited, for example after wait() or forget().
  return found == registered_.end() || found->second.status.has_value();
}

void ChildReaper::forget(pid_t pid) {
  const std::lock_guard lock(mutex_);
  // A status that comes later lands in unclaimed_, where it stays until newer ones push it out,
  // spawn() gets the same pid again or expect() claims it.
  registered_.erase(pid);
}

void ChildReaper::record(pid_t pid, int status) {
  const std::lock_guard lock(mutex_);
  const auto found = registered_.find(pid);
  if (found != registered_.end()) {
    found->second.status = status;
    changed_.notify_all();
    return;
  }
  unclaimed_.emplace_back(pid, status);
  // The 4097th entry pushes out the oldest.
  if (unclaimed_.size() > kUnclaimedLimit) unclaimed_.pop_front();
}

void ChildReaper::run() {
  for (;;) {
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(mutex_);
      // Read before waitpid: if a child is registered between waitpid's failure and the wait
      // below, the counter has already moved and the wait returns at once. Read afterwards, that
      // child could go unnoticed.
      generation = childGeneration_;
    }
    int status = 0;
    // __WALL also covers children made by clone that do not signal with SIGCHLD.
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid > 0) {
      record(pid, status);
      continue;
    }
    if (errno == EINTR) continue;
    // No child at all: sleep until one is spawned or adopted.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return childGeneration_ != generation; });
  }
}

}  // namespace mirn::runtime
