// The processes made in containers for interactive use, by process id, from
// their creation until a successful wait. The descriptor-passing server and
// the control socket register them; the process calls of the engine's gRPC
// service and of the control socket find them here between their calls.
//
// An actor: the map changes only on the registry's strand, so operations on
// one id never interleave (two removals of one id remove it once). Callers
// await each operation; none of them blocks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <map>
#include <memory>
#include <string>

#include "platform/logger.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace runtime {
class ProcessHandle;
struct ExitStatus;
}

class ProcessRegistry {
 public:
  using Process = std::shared_ptr<runtime::ProcessHandle>;

  explicit ProcessRegistry(asio::thread_pool& pool = workerPool()) : strand_(asio::make_strand(pool)) {}
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Stores the process under the id, replacing one stored before.
  asio::awaitable<void> add(std::string processId, Process process);
  // The process stored under the id, or null.
  asio::awaitable<Process> get(std::string processId);
  // As `get`, for a start: from then on `withdraw` leaves the process.
  asio::awaitable<Process> claim(std::string processId);
  // Gives back the claim of a start that failed: a process whose every start
  // failed was never started, and `withdraw` takes it again.
  asio::awaitable<void> unclaim(std::string processId);
  // Takes the process out and returns it when no start holds a claim on it;
  // null otherwise (it stays) or when none is stored under the id.
  asio::awaitable<Process> withdraw(std::string processId);
  // Takes the process out and returns it, or returns null when none is
  // stored under the id.
  asio::awaitable<Process> remove(std::string processId);

 private:
  Logger logger_{"software.quorvantic.Mirn.ContainerEngine", "ProcessRegistry"};
  asio::strand<asio::thread_pool::executor_type> strand_;
  struct Entry {
    Process process;
    // Starts that claimed it, less those that failed.
    unsigned claims = 0;
  };
  std::map<std::string, Entry> processes_;
};

// Withdraws the process (see `withdraw`) and releases it in the runtime on
// the worker pool; does nothing for a process that was claimed or is gone.
asio::awaitable<void> withdrawAndRelease(ProcessRegistry& registry, std::string processId);

// Waits for the process, on a thread of its own since a wait may last for
// days, then releases it in the runtime on the worker pool.
asio::awaitable<runtime::ExitStatus> waitAndRelease(ProcessRegistry::Process process);

}  // namespace mirn
