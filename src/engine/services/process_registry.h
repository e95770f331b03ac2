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
  // Takes the process out and returns it, or returns null when none is
  // stored under the id.
  asio::awaitable<Process> remove(std::string processId);

 private:
  Logger logger_{"software.quorvantic.Mirn.ContainerEngine", "ProcessRegistry"};
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::map<std::string, Process> processes_;
};

// Waits for the process, on a thread of its own since a wait may last for
// days, then releases it in the runtime on the worker pool.
asio::awaitable<runtime::ExitStatus> waitAndRelease(ProcessRegistry::Process process);

}  // namespace mirn
