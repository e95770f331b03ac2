/*
 * Turns control requests into coroutines on the executor, which find the engine service through
 * the server manager, do their work and answer through `reply`. Start, resize and kill share
 * `driveProcess`, which looks the process up, runs one call through `runBlocking` and words the
 * outcome; create, wait and withdraw have coroutines of their own. The order is `configure`,
 * `ping`, then the process operations, which answer an error or do nothing while there is no
 * service. The coroutines use `this` or references to its members, so the delegate has to outlive
 * that use.
 */
#include "engine/host/xpc_service_delegate.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <filesystem>
#include <optional>

#include "engine/host/engine_processes.h"
#include "engine/host/grpc_server_manager.h"
#include "engine/services/engine_service.h"
#include "engine/services/process_registry.h"
#include "platform/crash_reporter.h"
#include "platform/exception_text.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"

namespace mirn {

namespace {

constexpr const char* kNotStarted = "Daemon service not started";

std::string notFound(const std::string& processId) { return "Process '" + processId + "' not found"; }

// The registered process, or the text that answers its absence.
struct Lookup {
  // Null exactly when `failure` holds a text, so callers test this field alone.
  ProcessRegistry::Process process;
  std::string failure;
};

// `forStart` claims the process, so its creator's departure no longer
// withdraws it.
asio::awaitable<Lookup> lookUp(const GRPCServerManager& manager, const std::string& processId, bool forStart = false) {
  // Holding the service here keeps it alive across the awaits below.
  const std::shared_ptr<EngineService> service = manager.service();
  if (!service) co_return Lookup{nullptr, kNotStarted};
  ProcessRegistry::Process process;
  if (forStart) {
    process = co_await service->processRegistry()->claim(processId);
  } else {
    process = co_await service->processRegistry()->get(processId);
  }
  if (!process) co_return Lookup{nullptr, notFound(processId)};
  co_return Lookup{std::move(process), {}};
}

// Runs `work` on the process's runtime calls and answers the reply of its
// kind: nothing on success, "<failure prefix><text>" on failure, logged as
// "<log prefix> <id>: <text>".
template <class Work>
asio::awaitable<void> driveProcess(const GRPCServerManager& manager, const Logger& logger, std::string processId,
                                   std::string logPrefix, std::string failurePrefix, Work work,
                                   ControlDelegate::ReplyTo<control::ErrorReply> reply, bool forStart = false) {
  const Lookup found = co_await lookUp(manager, processId, forStart);
  if (!found.process) {
    reply({found.failure});
    co_return;
  }
  std::exception_ptr failure;
  try {
    // The call carries its own copy of the handle but only refers to `work`, which lives in this
    // coroutine's frame; that holds because the frame waits for the call to end.
    auto call = [process = found.process, &work] { work(*process); };
    co_await runBlocking(std::move(call));
  } catch (...) {
    // C++ allows no `co_await` in a catch handler, so the exception is kept and dealt with below,
    // where the registry can be awaited.
    failure = std::current_exception();
  }
  if (!failure) {
    // Started: released once it ends, whether or not a wait comes.
    if (const std::shared_ptr<EngineService> service = manager.service(); forStart && service) {
      // Comes before the reply, so the release is arranged by the time the caller hears that the
      // process runs.
      co_await service->processRegistry()->releaseWhenEnded(processId);
    }
    reply({std::nullopt});
    co_return;
  }
  // A start that failed started nothing: its creator's departure withdraws
  // the process again.
  if (const std::shared_ptr<EngineService> service = manager.service(); forStart && service) {
    co_await unclaimAndRelease(*service->processRegistry(), processId);
  }
  // For a process p1 and the text "gone", a failed kill logs "Failed to kill process p1: gone" and
  // replies "Failed to kill: gone"; the caller already knows the id, a reader of the log does not.
  const std::string text = exceptionText(failure);
  logger.error(logPrefix + " " + processId + ": " + text);
  reply({failurePrefix + text});
}

}  // namespace

std::optional<std::filesystem::path> soundDataRoot(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // A relative path resolves against the engine's working folder.
  std::error_code error;
  // The normal form comes from the text alone, without following links, and has to come before the
  // tests: "/a/.." becomes "/" and is refused, while "data/x/" under the working folder "/srv"
  // becomes "/srv/data/x/" and ends as "/srv/data/x".
  std::filesystem::path root = std::filesystem::absolute(text, error).lexically_normal();
  if (error || !root.is_absolute()) return std::nullopt;
  if (!root.has_filename()) root = root.parent_path();  // "/a/b/" names the folder "/a/b"
  // The runtime's clean-up works below the root: "/" would take in every
  // other engine's files.
  if (root == root.root_path()) return std::nullopt;
  return root;
}

XPCServiceDelegate::XPCServiceDelegate(asio::any_io_executor executor, GRPCServerManager& serverManager,
                                       CrashReporter& crashReporter, std::function<void()> endAfterFailedStart)
    : executor_(std::move(executor)),
      serverManager_(serverManager),
      crashReporter_(crashReporter),
      endAfterFailedStart_(std::move(endAfterFailedStart)) {}

void XPCServiceDelegate::configure(std::string mirnPrefix, ReplyTo<bool> reply) {
  logger_.info("Configure received with mirn prefix: " + mirnPrefix);
  const std::optional<std::filesystem::path> root = soundDataRoot(mirnPrefix);
  if (!root) {
    logger_.error("Refused MirnPrefix '" + mirnPrefix + "': a data root must be a folder below /");
    reply(false);
    return;
  }
  // The manager decides whether the root can still change. Its refusal gives the caller the same
  // `false` as an unsound path; only the log tells the two apart.
  if (!serverManager_.configure(*root)) {
    logger_.error("Failed to configure MirnPrefix - server already started");
    reply(false);
    return;
  }
  logger_.info("MirnPrefix configured successfully");
  reply(true);
}

void XPCServiceDelegate::ping(ReplyTo<control::PingReply> reply) {
  logger_.debug("Ping received, starting server if needed...");
  if (!serverManager_.isConfigured()) {
    logger_.error("Ping called before configure() - this is a programming error");
    reply({std::nullopt, "ping() called before configure()"});
    return;
  }
  // `co_spawn` gets the lambda itself, not the result of calling it, and keeps it while the
  // coroutine runs. If it were called here, the coroutine would go on using the captures of a
  // lambda that is destroyed when `ping` returns.
  auto answer = [this, reply = std::move(reply)]() -> asio::awaitable<void> {
    if (!serverManager_.isStarted()) {
      logger_.info("Server not started, starting now...");
      std::exception_ptr failure;
      try {
        co_await serverManager_.startServer();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        const std::string description = exceptionText(failure);
        logger_.error("Failed to start gRPC server: " + description);
        if (crashReporter_.started()) crashReporter_.capture(description, {{"action", "grpc_startup_ping"}});
        // Once replied to, the caller may go on and destroy this delegate.
        const std::function<void()> end = endAfterFailedStart_;
        // The reply goes out before `end` runs: `end` is there to end the program, and the caller
        // would otherwise be left without the reason.
        reply({std::nullopt, startFailureReplyText(failure)});
        if (end) end();
        co_return;
      }
    }
    // False can mean a failed start or one that is not done in time. The recorded failure is asked
    // for first, so that the caller gets the real reason and the timeout text is left for the
    // second case.
    if (co_await serverManager_.waitUntilReady()) {
      const std::string path = serverManager_.actualSocketPath().value_or("");
      logger_.debug("Server ready, returning socket path: " + path);
      reply({path, std::nullopt});
      co_return;
    }
    // A start another ping began has failed: the engine ends after that
    // ping's answer.
    if (const std::optional<std::string> failure = serverManager_.startFailure()) {
      reply({std::nullopt, *failure});
      co_return;
    }
    logger_.error("Server not ready after timeout");
    reply({std::nullopt, "Server not ready after 30s timeout"});
  };
  asio::co_spawn(executor_, std::move(answer), asio::detached);
}

void XPCServiceDelegate::createProcess(control::CreateProcessRequest request,
                                       ReplyTo<control::CreateProcessReply> reply) {
  const std::shared_ptr<EngineService> service = serverManager_.service();
  if (!service) {
    reply({std::nullopt, kNotStarted});
    return;
  }
  // `mutable` lets the request's strings and streams be moved out of the capture; the captured
  // service stays alive until the coroutine is done.
  auto create = [this, service, request = std::move(request),
                 reply = std::move(reply)]() mutable -> asio::awaitable<void> {
    // Copies for the texts below, since the request's own strings are moved into `process` before
    // these are needed.
    const std::string instanceId = request.instanceId;
    const std::string containerName = request.containerName;
    std::optional<std::string> processId;
    std::exception_ptr failure;
    try {
      NewProcess process{std::move(request.instanceId), std::move(request.containerName),
                         std::move(request.command), request.terminal, std::move(request.streams)};
      processId = co_await createRegisteredProcess(*service, std::move(process));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string text = exceptionText(failure);
      logger_.error("Failed to create process: " + text);
      reply({std::nullopt, "Failed to create process: " + text});
      co_return;
    }
    // No id without an exception is an ordinary answer, told to the caller but not logged as an
    // error.
    if (!processId) {
      reply({std::nullopt,
             "Container '" + containerName + "' not found or not running for instance '" + instanceId + "'"});
      co_return;
    }
    logger_.info("Created process " + *processId + " in container " + containerName);
    reply({*processId, std::nullopt});
  };
  asio::co_spawn(executor_, std::move(create), asio::detached);
}

void XPCServiceDelegate::startProcess(std::string processId, ReplyTo<control::ErrorReply> reply) {
  auto start = [](runtime::ProcessHandle& process) { process.start(); };
  // Keeps its own copy of the id, as the original is moved into `driveProcess` below, and logs
  // before it replies, because the delegate may be gone after the reply.
  auto logged = [this, processId, reply = std::move(reply)](control::ErrorReply answer) {
    if (!answer.error) logger_.info("Started process " + processId);
    reply(std::move(answer));
  };
  // The closing `true` is `forStart`: the lookup claims the process, a success arranges its
  // release and a failure undoes the claim. Resize and kill leave it out.
  asio::co_spawn(executor_,
                 driveProcess(serverManager_, logger_, std::move(processId), "Failed to start process",
                              "Failed to start process: ", std::move(start), std::move(logged), true),
                 asio::detached);
}

void XPCServiceDelegate::waitProcess(std::string processId, ReplyTo<control::WaitProcessReply> reply) {
  auto wait = [this, processId, reply = std::move(reply)]() -> asio::awaitable<void> {
    const Lookup found = co_await lookUp(serverManager_, processId);
    if (!found.process) {
      reply({1, found.failure});
      co_return;
    }
    std::int32_t exitCode = 0;
    std::exception_ptr failure;
    try {
      // No time limit: the wait joins the registry's watch of the process.
      const std::shared_ptr<ProcessRegistry> registry = serverManager_.service()->processRegistry();
      const runtime::ExitStatus status = co_await registry->waitForEnd(processId, found.process);
      exitCode = status.code;
      // Reached only with an exit status in hand: a failed wait jumps past it, and this operation
      // then leaves the process registered. If the removal itself throws, the caller gets the
      // failure and not the exit code.
      co_await registry->remove(processId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string text = exceptionText(failure);
      logger_.error("Failed to wait for process " + processId + ": " + text);
      // A process can exit with code 1 too, so the text, not the code, marks a failed wait.
      reply({1, "Failed to wait for process: " + text});
      co_return;
    }
    logger_.info("Process " + processId + " exited with code " + std::to_string(exitCode));
    reply({exitCode, std::nullopt});
  };
  asio::co_spawn(executor_, std::move(wait), asio::detached);
}

void XPCServiceDelegate::resizeProcess(std::string processId, std::uint16_t width, std::uint16_t height,
                                       ReplyTo<control::ErrorReply> reply) {
  auto resize = [width, height](runtime::ProcessHandle& process) { process.resize(width, height); };
  asio::co_spawn(executor_,
                 driveProcess(serverManager_, logger_, std::move(processId), "Failed to resize process",
                              "Failed to resize: ", std::move(resize), std::move(reply)),
                 asio::detached);
}

void XPCServiceDelegate::killProcess(std::string processId, std::int32_t signal, ReplyTo<control::ErrorReply> reply) {
  auto kill = [signal](runtime::ProcessHandle& process) { process.kill(signal); };
  asio::co_spawn(executor_,
                 driveProcess(serverManager_, logger_, std::move(processId), "Failed to kill process",
                              "Failed to kill: ", std::move(kill), std::move(reply)),
                 asio::detached);
}

void XPCServiceDelegate::withdrawProcess(std::string processId) {
  const std::shared_ptr<EngineService> service = serverManager_.service();
  if (!service) return;
  auto withdraw = [this, service, processId = std::move(processId)]() -> asio::awaitable<void> {
    // `detached` discards an exception that leaves the coroutine, and this operation has no reply,
    // so a failure that is not caught here would go unseen.
    try {
      co_await withdrawAndRelease(*service->processRegistry(), processId);
    } catch (const std::exception& error) {
      logger_.error("Failed to release process " + processId + ": " + error.what());
    }
  };
  asio::co_spawn(executor_, std::move(withdraw), asio::detached);
}

}  // namespace mirn
