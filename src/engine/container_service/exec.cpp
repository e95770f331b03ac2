#include "engine/container_service/exec.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "engine/container_service/instance_input_error.h"
#include "engine/container_service/process_run.h"
#include "engine/container_service/strand_calls.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "runtime/container.h"

namespace mirn {
namespace {

using PipeAccumulator = ContainerService::PipeAccumulator;

// Ends both outputs when the command's run is over, whichever way it ended,
// so that no reader waits for output that cannot come.
class OutputsEnd {
 public:
  OutputsEnd(std::shared_ptr<PipeAccumulator> out, std::shared_ptr<PipeAccumulator> err)
      : out_(std::move(out)), err_(std::move(err)) {}
  OutputsEnd(const OutputsEnd&) = delete;
  OutputsEnd& operator=(const OutputsEnd&) = delete;
  ~OutputsEnd() {
    out_->close();
    err_->close();
  }

 private:
  std::shared_ptr<PipeAccumulator> out_;
  std::shared_ptr<PipeAccumulator> err_;
};

}  // namespace

void ContainerService::PipeAccumulator::write(std::span<const std::byte> bytes) {
  const std::lock_guard lock(mutex_);
  if (abandoned_) throw std::system_error(EPIPE, std::generic_category(), "the caller of the command has gone");
  if (finished_ || overflowed_) return;
  if (bytes.size() > kMaxBytes - buffer_.size()) {
    // Lost as a whole, so none of it is kept.
    overflowed_ = true;
    std::string().swap(buffer_);
    return;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ContainerService::PipeAccumulator::abandon() {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  std::string().swap(buffer_);
}

void ContainerService::PipeAccumulator::close() {
  {
    const std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  // Outside the lock: the reader resumes on its own executor, later.
  ended_.set();
}

asio::awaitable<std::optional<std::string>> ContainerService::PipeAccumulator::data() {
  co_await ended_.wait();
  const std::lock_guard lock(mutex_);
  if (overflowed_ && !abandoned_) co_return std::nullopt;
  co_return std::move(buffer_);
}

ContainerService::ExecError ContainerService::ExecError::containerNotRunning(const std::string& containerName,
                                                                             const std::string& instanceId) {
  return ExecError("Container '" + containerName + "' not found or not running for instance '" + instanceId + "'");
}

ContainerService::ExecError ContainerService::ExecError::outputTooLarge(const std::string& stream,
                                                                        std::int32_t exitCode) {
  const std::string bound = std::to_string(PipeAccumulator::kMaxBytes / (1024 * 1024)) + " MiB";
  return ExecError("The command wrote more than " + bound + " to its " + stream + ", more than a reply carries: " +
                   "it ran to its end (exit code " + std::to_string(exitCode) +
                   ") and its output was dropped. An interactive exec streams output of any size.");
}

std::shared_ptr<runtime::ContainerHandle> ContainerService::getRunningContainer(const std::string& instanceId,
                                                                              const std::string& containerName) const {
  const auto running = runningContainers.find(instanceId);
  if (running == runningContainers.end()) return nullptr;
  // One that ended by itself is recorded still, until the next start.
  if (hasEnded(instanceId, containerName)) return nullptr;
  const std::string key = instanceId + "-" + containerName;
  for (const auto& handle : running->second) {
    if (handle->id() == key) return handle;
  }
  return nullptr;
}

asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> ContainerService::runningContainer(
    std::string instanceId, std::string containerName) {
  auto body = [](std::shared_ptr<ContainerService> self, std::string id,
                 std::string name) -> asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> {
    co_return self->getRunningContainer(id, name);
  };
  auto work = body(shared_from_this(), std::move(instanceId), std::move(containerName));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<ExecResult> ContainerService::execCommand(std::string instanceId, std::string containerName,
                                                          std::vector<std::string> command, std::stop_token callerGone) {
  auto body = execCommandBody(std::move(instanceId), std::move(containerName), std::move(command),
                              std::move(callerGone));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<ExecResult> ContainerService::execCommandBody(std::string instanceId, std::string containerName,
                                                              std::vector<std::string> command,
                                                              std::stop_token callerGone) {
  refuseNulInCommand(command);
  const std::shared_ptr<runtime::ContainerHandle> container = getRunningContainer(instanceId, containerName);
  if (!container) throw ExecError::containerNotRunning(containerName, instanceId);

  const auto out = std::make_shared<PipeAccumulator>();
  const auto err = std::make_shared<PipeAccumulator>();
  // A caller that goes leaves the output without a reader, as a pipeline's
  // reader that goes does: the process gets EPIPE (or SIGPIPE) at its next
  // write, and nothing more of its output is kept. Runs at once when the
  // caller has already gone.
  const std::stop_callback abandonOutputs(callerGone, [out, err] {
    out->abandon();
    err->abandon();
  });
  runtime::ExitStatus status;
  {
    const OutputsEnd outputsEnd(out, err);
    const std::string processId = Uuid::random().text();
    // The whole life of the process on a thread of its own: its wait has no
    // limit, and a command that never ends holds only that thread (and
    // nothing of the service).
    auto run = [container, processId, command = std::move(command), out, err, callerGone, logger = logger] {
      const std::shared_ptr<runtime::ProcessHandle> process =
          container->exec(processId, [&](runtime::ProcessConfiguration& configuration) {
            configuration.args = command;
            configuration.terminal = false;
            configuration.stdoutWriter = out;
            configuration.stderrWriter = err;
          });
      // A caller that goes while the runtime starts the process ends that
      // start: nobody would take its result.
      std::optional<std::stop_callback<std::function<void()>>> endPendingStart;
      endPendingStart.emplace(callerGone, [process] { process->interrupt(); });
      const runtime::ExitStatus exited = startAndWait(*process, std::nullopt, [&] { endPendingStart.reset(); });
      try {
        process->remove();
      } catch (...) {
        // The command ran to its end: its result stands.
        logger.error("Failed to remove process " + processId + ": " + exceptionText(std::current_exception()));
      }
      return exited;
    };
    status = co_await runLongCall(std::move(run));
  }
  const std::optional<std::string> standardOutput = co_await out->data();
  const std::optional<std::string> standardError = co_await err->data();
  if (!standardOutput) throw ExecError::outputTooLarge("standard output", status.code);
  if (!standardError) throw ExecError::outputTooLarge("standard error", status.code);
  co_return ExecResult{status.code, decodeUtf8Lossily(*standardOutput), decodeUtf8Lossily(*standardError)};
}

}  // namespace mirn
