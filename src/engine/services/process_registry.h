// The processes made in containers for interactive use, by process id, from
// their creation until a successful wait. The descriptor-passing server and
// the control socket register them; the process calls of the engine's gRPC
// service and of the control socket find them here between their calls.
//
// A started process is watched: once it has ended it is released in the
// runtime (its pump threads and descriptors go) whether or not anyone waits
// for it, and only its exit status stays under its id for a later wait. So a
// client that goes away without waiting leaves nothing behind but a few
// bytes, and a process that runs on holds only what a running one needs.
//
// An actor: the map changes only on the registry's strand, so operations on
// one id never interleave (two removals of one id remove it once). Callers
// await each operation; none of them blocks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/worker_pool.h"

namespace mirn {

namespace runtime {
class ProcessHandle;
struct ExitStatus;
}

class ProcessRegistry {
 public:
  using Process = std::shared_ptr<runtime::ProcessHandle>;

  explicit ProcessRegistry(asio::thread_pool& pool = workerPool());
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Stores the process under the id, replacing one stored before.
  asio::awaitable<void> add(std::string processId, Process process);
  // The process stored under the id, or null. Once a watched process has
  // ended, a stand-in that answers its exit status, takes kills and resizes
  // as done and refuses a start.
  asio::awaitable<Process> get(std::string processId);
  // As `get`, for a start: from then on `withdraw` leaves the process.
  asio::awaitable<Process> claim(std::string processId);
  // Gives back the claim of a start that failed: a process whose every start
  // failed was never started, and `withdraw` takes it again. One whose
  // withdrawal came while starts held it is taken out by the last failed
  // one and returned; null otherwise.
  asio::awaitable<Process> unclaim(std::string processId);
  // After a successful start: waits for the process's end on a thread of its
  // own, then releases it in the runtime on that thread and keeps only its
  // exit status. Does nothing for an id that is gone or already watched.
  asio::awaitable<void> releaseWhenEnded(std::string processId);
  // The exit status of the process under the id once its watch has released
  // it, or the failure of that wait (the process then stays) or release (a
  // cut output: the process is freed all the same). A
  // process no start watches, `process`, is waited for and released here,
  // which for one never started fails at once.
  asio::awaitable<runtime::ExitStatus> waitForEnd(std::string processId, Process process);
  // Takes the process out and returns it when no start holds a claim on it;
  // null otherwise (it stays, and goes with its last failed start) or when
  // none is stored under the id.
  asio::awaitable<Process> withdraw(std::string processId);
  // Takes the process out and returns it, or returns null when none is
  // stored under the id.
  asio::awaitable<Process> remove(std::string processId);

  // For the engine's end, once the containers are gone: stops the output of
  // every process stored (see runtime::ProcessHandle::interrupt), then waits
  // until the watched ones are released, each within its output's grace, so
  // that their waits get their outcome before the engine ends; at most
  // `limit`, for a process that runs on.
  asio::awaitable<void> interruptAll(std::chrono::steady_clock::duration limit);

  // Shared with the watches, which may outlast the registry.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Withdraws the process (see `withdraw`) and releases it in the runtime on a
// thread of its own; does nothing for a process that was claimed or is gone.
asio::awaitable<void> withdrawAndRelease(ProcessRegistry& registry, std::string processId);
// Gives back a failed start's claim (see `unclaim`) and releases what that
// takes out, on a thread of its own.
asio::awaitable<void> unclaimAndRelease(ProcessRegistry& registry, std::string processId);

}  // namespace mirn
