#include "engine/services/process_registry.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/container_service/one_shot_event.h"
#include "engine/container_service/shared_outcome.h"
#include "platform/logger.h"
#include "platform/long_call.h"
#include "runtime/container.h"
#include "runtime/errors.h"

namespace mirn {

namespace {

using runtime::ExitStatus;
using EndOutcome = SharedOutcome<ExitStatus>;

// What stays of a watched process once it has ended and been released: its
// exit status. As the runtime's handle of an ended process, it takes kills
// and resizes as done and cannot be started again.
class EndedProcess final : public runtime::ProcessHandle {
 public:
  EndedProcess(std::string processId, ExitStatus status) : processId_(std::move(processId)), status_(status) {}

  void start() override {
    throw runtime::RuntimeError(runtime::RuntimeErrorCode::invalidState, "Process " + processId_ + " has ended");
  }
  ExitStatus wait(std::optional<double>) override { return status_; }
  void remove() override {}
  void interrupt() override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  void kill(int) override {}

 private:
  const std::string processId_;
  const ExitStatus status_;
};

// How a wait and release went: the exit status once the wait succeeded, and
// the failure of the wait or of the release. A release that fails (its
// output was cut) has freed the process all the same.
struct ReleaseOutcome {
  std::optional<ExitStatus> status;
  std::exception_ptr failure;
};

// Waits for the process, then releases it in the runtime, on a thread of its
// own: a wait may last for days, and a release waits for the readers of the
// process's output to take all of it, up to its end of file. No thread that
// serves calls ever waits on a reader.
asio::awaitable<ReleaseOutcome> waitAndRelease(ProcessRegistry::Process process) {
  auto waitAndRemove = [process] {
    ReleaseOutcome release;
    try {
      release.status = process->wait();
      process->remove();
    } catch (...) {
      release.failure = std::current_exception();
    }
    return release;
  };
  co_return co_await runLongCall(std::move(waitAndRemove));
}

}  // namespace

struct ProcessRegistry::State {
  explicit State(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}

  struct Entry {
    Process process;
    // Starts that claimed it, less those that failed.
    unsigned claims = 0;
    // Its creator went while a start was under way: the last failed start
    // takes it out.
    bool withdrawAsked = false;
    // Set once a start succeeded: the watch's outcome.
    std::shared_ptr<EndOutcome> end;
  };

  // On the strand, from a watch: the end of `process`, kept when its wait
  // failed. Once the wait succeeded the release has freed it, whether or not
  // it failed (a cut output), and only its exit status stays; the waits get
  // the release's failure.
  void ended(const std::string& processId, const Process& process, const std::shared_ptr<EndOutcome>& end,
             ReleaseOutcome release) {
    if (!release.status) {
      end->fail(std::move(release.failure));
      return;
    }
    const auto found = processes.find(processId);
    if (found != processes.end() && found->second.process == process) {
      found->second.process = std::make_shared<EndedProcess>(processId, *release.status);
    }
    logger.info("Released process " + processId + ", which ended with exit code " +
                std::to_string(release.status->code));
    if (release.failure) {
      end->fail(std::move(release.failure));
    } else {
      end->succeed(*release.status);
    }
  }

  const Logger logger{"software.quorvantic.Mirn.ContainerEngine", "ProcessRegistry"};
  asio::strand<asio::thread_pool::executor_type> strand;
  std::map<std::string, Entry> processes;
};

namespace {

asio::awaitable<void> watchUntilEnded(std::shared_ptr<ProcessRegistry::State> state, std::string processId,
                                      ProcessRegistry::Process process, std::shared_ptr<EndOutcome> end) {
  ReleaseOutcome release = co_await waitAndRelease(process);
  // Back on the strand.
  state->ended(processId, process, end, std::move(release));
}

// On the strand: the watch's outcome of the process under the id, null when
// none watches it.
asio::awaitable<std::optional<ExitStatus>> joinEnd(std::shared_ptr<ProcessRegistry::State> state,
                                                   std::string processId) {
  const auto found = state->processes.find(processId);
  if (found == state->processes.end() || !found->second.end) co_return std::nullopt;
  // Held here: a removal of the entry must not take it from under the wait.
  const std::shared_ptr<EndOutcome> end = found->second.end;
  co_return co_await end->join();
}

// The watches that an interruption waits for, counted on the strand.
struct PendingReleases {
  std::size_t left = 0;
  OneShotEvent done;
};

asio::awaitable<void> joinRelease(std::shared_ptr<EndOutcome> end, std::shared_ptr<PendingReleases> pending) {
  try {
    co_await end->join();
  } catch (...) {
    // Its waits get the failure; here only the end counts.
  }
  if (--pending->left == 0) pending->done.set();
}

}  // namespace

ProcessRegistry::ProcessRegistry(asio::thread_pool& pool) : state_(std::make_shared<State>(pool)) {}

// g++ 12: a lambda passed in a co_await expression gets a name first.

asio::awaitable<void> ProcessRegistry::add(std::string processId, Process process) {
  auto work = [state = state_, &processId, &process] {
    state->processes[processId] = State::Entry{std::move(process)};
    state->logger.info("Registered process " + processId);
  };
  co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::get(std::string processId) {
  auto work = [state = state_, &processId]() -> Process {
    const auto found = state->processes.find(processId);
    return found == state->processes.end() ? nullptr : found->second.process;
  };
  co_return co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::claim(std::string processId) {
  auto work = [state = state_, &processId]() -> Process {
    const auto found = state->processes.find(processId);
    if (found == state->processes.end()) return nullptr;
    ++found->second.claims;
    return found->second.process;
  };
  co_return co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::unclaim(std::string processId) {
  auto work = [state = state_, &processId]() -> Process {
    const auto found = state->processes.find(processId);
    if (found == state->processes.end()) return nullptr;
    State::Entry& entry = found->second;
    if (entry.claims > 0) --entry.claims;
    if (entry.claims > 0 || !entry.withdrawAsked) return nullptr;
    Process process = std::move(entry.process);
    state->processes.erase(found);
    state->logger.info("Withdrew process " + processId);
    return process;
  };
  co_return co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<void> ProcessRegistry::releaseWhenEnded(std::string processId) {
  auto work = [state = state_, &processId] {
    const auto found = state->processes.find(processId);
    if (found == state->processes.end() || found->second.end) return;
    found->second.end = std::make_shared<EndOutcome>();
    asio::co_spawn(state->strand, watchUntilEnded(state, processId, found->second.process, found->second.end),
                   asio::detached);
  };
  co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<ExitStatus> ProcessRegistry::waitForEnd(std::string processId, Process process) {
  const std::optional<ExitStatus> status =
      co_await asio::co_spawn(state_->strand, joinEnd(state_, std::move(processId)), asio::use_awaitable);
  if (status) co_return *status;
  const ReleaseOutcome release = co_await waitAndRelease(std::move(process));
  if (release.failure) std::rethrow_exception(release.failure);
  co_return *release.status;
}

asio::awaitable<void> ProcessRegistry::interruptAll(std::chrono::steady_clock::duration limit) {
  const auto pending = std::make_shared<PendingReleases>();
  auto interrupt = [state = state_, pending] {
    for (const auto& [processId, entry] : state->processes) {
      entry.process->interrupt();
      if (!entry.end) continue;
      ++pending->left;
      asio::co_spawn(state->strand, joinRelease(entry.end, pending), asio::detached);
    }
    if (pending->left == 0) pending->done.set();
  };
  co_await runBlocking(state_->strand, std::move(interrupt));
  asio::steady_timer deadline(state_->strand, limit);
  deadline.async_wait([pending](const asio::error_code&) { pending->done.set(); });
  co_await pending->done.wait();
  deadline.cancel();
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::withdraw(std::string processId) {
  auto work = [state = state_, &processId]() -> Process {
    const auto found = state->processes.find(processId);
    if (found == state->processes.end()) return nullptr;
    if (found->second.claims > 0) {
      // A started one keeps its claim and is released by its watch; one
      // still starting goes with the last of its starts to fail. Nobody is
      // left to take that start's outcome: it ends now, its runtime call
      // killed, rather than at the runtime's deadline.
      if (!found->second.end) {
        found->second.withdrawAsked = true;
        state->logger.info("Process " + processId + " is being started: it is withdrawn if its start fails");
        found->second.process->interrupt();
      }
      return nullptr;
    }
    Process process = std::move(found->second.process);
    state->processes.erase(found);
    state->logger.info("Withdrew process " + processId);
    return process;
  };
  co_return co_await runBlocking(state_->strand, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::remove(std::string processId) {
  auto work = [state = state_, &processId]() -> Process {
    const auto found = state->processes.find(processId);
    if (found == state->processes.end()) return nullptr;
    Process process = std::move(found->second.process);
    state->processes.erase(found);
    state->logger.info("Removed process " + processId);
    return process;
  };
  co_return co_await runBlocking(state_->strand, std::move(work));
}

namespace {

// As any release, off the threads that serve calls.
asio::awaitable<void> releaseTaken(ProcessRegistry::Process taken) {
  if (!taken) co_return;
  auto release = [taken] { taken->remove(); };
  co_await runLongCall(std::move(release));
}

}  // namespace

asio::awaitable<void> withdrawAndRelease(ProcessRegistry& registry, std::string processId) {
  co_await releaseTaken(co_await registry.withdraw(std::move(processId)));
}

asio::awaitable<void> unclaimAndRelease(ProcessRegistry& registry, std::string processId) {
  co_await releaseTaken(co_await registry.unclaim(std::move(processId)));
}

}  // namespace mirn
