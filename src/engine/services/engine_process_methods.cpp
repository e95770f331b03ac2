// The process methods of the engine's gRPC service: they drive a process that
// the descriptor-passing server or the control socket made and registered.
// Failures become INTERNAL with the method's prefix and are not logged.
//
// The runtime's process calls block: start, resize and kill run on the
// worker pool. A started process is watched by the registry, which releases
// it once it ends; a wait only joins that watch, holding no thread. Each runs
// detached from the call, so a client that leaves never ends one half-way.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "engine/services/detached_operation.h"
#include "engine/services/engine_service.h"
#include "engine/services/failure_mapping.h"
#include "engine/services/process_registry.h"
#include "platform/long_call.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

using Process = std::shared_ptr<runtime::ProcessHandle>;

// A terminal has at most 65535 columns and rows; larger asks get the largest.
std::uint16_t terminalSize(std::uint32_t requested) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(requested, UINT16_MAX));
}

// Runs a blocking call on the worker pool, out of reach of the call's
// cancellation, its failure as INTERNAL with `prefix`.
template <class Work>
auto processCall(const char* prefix, Work work) {
  return runDetached(failuresAsInternal(prefix, runBlocking(std::move(work))));
}

}  // namespace

asio::awaitable<std::shared_ptr<runtime::ProcessHandle>> EngineService::requireProcess(const std::string& processId,
                                                                                         bool forStart) {
  // A start claims the process, so its creator's departure no longer withdraws it.
  Process process;
  if (forStart) {
    process = co_await processRegistry_->claim(processId);
  } else {
    process = co_await processRegistry_->get(processId);
  }
  if (!process) throw wire::RpcError(grpc::StatusCode::NOT_FOUND, "Process '" + processId + "' not found");
  co_return process;
}

asio::awaitable<wire::v1::StartProcessResponse> EngineService::startProcess(
    const wire::v1::StartProcessRequest& request, wire::CallContext&) {
  logger_.debug("StartProcess request: " + request.process_id());
  const Process process = co_await requireProcess(request.process_id(), true);
  // The claim's outcome is settled whether or not the client stays: a
  // failed start gives it back, a successful one has the process watched.
  auto startAndWatch = [](Process process, std::shared_ptr<ProcessRegistry> registry,
                          std::string processId) -> asio::awaitable<void> {
    // The runtime may take up to its call deadline to start it: a thread of
    // its own, never one of the pool the file work needs.
    auto start = [process] { process->start(); };
    std::exception_ptr failure;
    try {
      co_await failuresAsInternal("Failed to start process: ", runLongCall(std::move(start)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Not started: its creator's departure withdraws it again.
      co_await unclaimAndRelease(*registry, processId);
      std::rethrow_exception(failure);
    }
    co_await registry->releaseWhenEnded(processId);
  };
  co_await runDetached(startAndWatch(process, processRegistry_, request.process_id()));
  co_return wire::v1::StartProcessResponse();
}

asio::awaitable<wire::v1::WaitProcessResponse> EngineService::waitProcess(const wire::v1::WaitProcessRequest& request,
                                                                          wire::CallContext&) {
  logger_.debug("WaitProcess request: " + request.process_id());
  const Process process = co_await requireProcess(request.process_id());
  // The registry keeps a process whose wait or release failed.
  auto waitAndUnregister = [](std::shared_ptr<ProcessRegistry> registry, std::string processId,
                              Process process) -> asio::awaitable<runtime::ExitStatus> {
    const runtime::ExitStatus status = co_await failuresAsInternal(
        "Failed to wait for process: ", registry->waitForEnd(processId, std::move(process)));
    co_await registry->remove(processId);
    co_return status;
  };
  auto operation = waitAndUnregister(processRegistry_, request.process_id(), process);
  const runtime::ExitStatus status = co_await runDetached(std::move(operation));
  wire::v1::WaitProcessResponse response;
  response.set_exit_code(status.code);
  co_return response;
}

asio::awaitable<wire::v1::ResizeProcessResponse> EngineService::resizeProcess(
    const wire::v1::ResizeProcessRequest& request, wire::CallContext&) {
  logger_.debug("ResizeProcess request: " + request.process_id());
  const Process process = co_await requireProcess(request.process_id());
  auto resize = [process, cols = terminalSize(request.width()), rows = terminalSize(request.height())] {
    process->resize(cols, rows);
  };
  co_await processCall("Failed to resize process: ", std::move(resize));
  co_return wire::v1::ResizeProcessResponse();
}

asio::awaitable<wire::v1::KillProcessResponse> EngineService::killProcess(const wire::v1::KillProcessRequest& request,
                                                                          wire::CallContext&) {
  logger_.debug("KillProcess request: " + request.process_id());
  const Process process = co_await requireProcess(request.process_id());
  auto kill = [process, signal = request.signal()] { process->kill(signal); };
  co_await processCall("Failed to kill process: ", std::move(kill));
  co_return wire::v1::KillProcessResponse();
}

}  // namespace mirn
