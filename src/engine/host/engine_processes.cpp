/*
 * Makes a process in a running container from a request and its descriptors, and registers it so
 * that a later start can find it by id. The descriptor-passing server gets this as a callback that
 * sorts the descriptors by position and pairs the new id with the way to withdraw it.
 */
#include "engine/host/engine_processes.h"

#include "engine/container_service/container_service.h"
#include "engine/container_service/instance_input_error.h"
#include "engine/fd_process_streams.h"
#include "engine/services/engine_service.h"
#include "engine/services/process_registry.h"
#include "platform/uuid.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"

namespace mirn {

asio::awaitable<std::optional<std::string>> createRegisteredProcess(EngineService& engine, NewProcess process) {
  // Checked before the container is looked up, so a refused command creates nothing.
  refuseNulInCommand(process.command);
  const std::shared_ptr<runtime::ContainerHandle> container =
      co_await engine.containerService()->runningContainer(process.instanceId, process.containerName);
  if (!container) co_return std::nullopt;
  const std::string processId = Uuid::random().text();

  // The descriptors move into readers and writers here, so that they close
  // whichever way the exec ends.
  std::shared_ptr<runtime::ReaderStream> input;
  std::shared_ptr<runtime::Writer> output;
  std::shared_ptr<runtime::Writer> errors;
  if (process.streams.standardInput) input = std::make_shared<FDReaderStream>(std::move(process.streams.standardInput));
  if (process.streams.standardOutput) output = std::make_shared<FDWriter>(std::move(process.streams.standardOutput));
  if (process.streams.standardError) errors = std::make_shared<FDWriter>(std::move(process.streams.standardError));
  // The captures by reference hold while the pool thread runs this, because the coroutine's frame
  // stays alive, suspended, until `runBlocking` answers. A stream that was not given leaves the
  // configuration's own setting untouched.
  auto exec = [&] {
    return container->exec(processId, [&](runtime::ProcessConfiguration& configuration) {
      configuration.args = process.command;
      configuration.terminal = process.terminal;
      if (input) configuration.stdinStream = input;
      if (output) configuration.stdoutWriter = output;
      if (errors) configuration.stderrWriter = errors;
    });
  };
  std::shared_ptr<runtime::ProcessHandle> handle = co_await runBlocking(std::move(exec));
  // Registered only once the exec has succeeded: when it throws, no entry is left under the id.
  co_await engine.processRegistry()->add(processId, std::move(handle));
  co_return processId;
}

FDSocketServer::CreateProcess fdSocketProcessCreator(std::shared_ptr<EngineService> engine) {
  // A coroutine reads its captures from the closure, not from its own frame, so the returned
  // function must outlive each call it has begun; the request and descriptors are taken by value
  // and live in the frame.
  return [engine = std::move(engine)](CreateProcessFDRequest request, std::vector<UniqueFd> fds)
             -> asio::awaitable<std::optional<FDSocketServer::CreatedProcess>> {
    NewProcess process{std::move(request.instanceId), std::move(request.containerName), std::move(request.command),
                       request.terminal, {}};
    // Position decides the role: two descriptors become input and output and leave standard error
    // unset.
    if (fds.size() > 0) process.streams.standardInput = std::move(fds[0]);
    if (fds.size() > 1) process.streams.standardOutput = std::move(fds[1]);
    if (fds.size() > 2) process.streams.standardError = std::move(fds[2]);
    const std::optional<std::string> processId = co_await createRegisteredProcess(*engine, std::move(process));
    if (!processId) co_return std::nullopt;
    // The withdrawal shares ownership of the engine and copies the id, since it may run long after
    // this coroutine has ended.
    co_return FDSocketServer::CreatedProcess{
        *processId, [engine, id = *processId] { return withdrawAndRelease(*engine->processRegistry(), id); }};
  };
}

}  // namespace mirn
