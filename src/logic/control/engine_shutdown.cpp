#include "logic/control/engine_shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <ostream>
#include <sstream>
#include <optional>
#include <thread>

#include "logic/control/detached_program.h"
#include "logic/control/engine_launcher.h"
#include "logic/control/launch_in_progress.h"
#include "logic/control/lock_holder.h"
#include "logic/control/peer_process.h"
#include "logic/control/process_identity.h"
#include "logic/engine_client.h"
#include "platform/file_contents.h"
#include "platform/unique_fd.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;

// After SIGKILL the process ends as soon as the kernel has torn it down.
constexpr std::chrono::seconds kKillWait{5};
// What a killed engine left takes a runtime call or two per container.
constexpr std::chrono::minutes kLeftoversWait{2};
// The clean-up's report: a line per thing of the data root.
constexpr std::size_t kMaxReport = 1 << 20;
// How often a launch in progress is looked at: its engine takes the data
// root within a ping of answering on the control socket.
constexpr std::chrono::milliseconds kLaunchPoll{50};

// The process listening on `socketPath`, held by a pidfd; none when nothing
// listens there.
std::optional<UniqueFd> serverProcess(const fs::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof(address.sun_path)) throw LaunchError("Socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw LaunchError("Could not make a socket: " + systemText(errno));
  // Whatever keeps the connection from being made (no socket, a link to
  // nowhere or to itself, a socket nobody serves, a file that is no socket,
  // a folder closed to this user) leaves no engine serving there; one that
  // holds the data root without serving it is found by the lock.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
  return peerProcess(socket.get(), path);
}

// How the Shutdown call went: unanswered within its timeout, answered with a
// failure (what its containers left may stay), or answered.
struct ShutdownCall {
  bool answered = false;
  std::optional<std::string> failure;
};

// The Shutdown call, bounded by `timeout`.
ShutdownCall askToShutDown(const fs::path& socketPath, bool stopContainers, std::chrono::milliseconds timeout) {
  // The client's gRPC threads may still post completions after a call that
  // timed out, so the pool outlives this function; it ends with the process.
  static auto* pool = new asio::thread_pool(1);
  const auto client = EngineClient::create(pool->get_executor(), socketPath.string());
  std::future<void> call = asio::co_spawn(
      pool->get_executor(),
      [client, stopContainers]() -> asio::awaitable<void> { co_await client->shutdownEngine(stopContainers); },
      asio::use_future);
  if (call.wait_for(timeout) != std::future_status::ready) return {};
  try {
    call.get();
  } catch (const std::exception& error) {
    return {true, error.what()};
  }
  return {true, std::nullopt};
}

std::string secondsText(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(duration.count()) + " ms";
}

void sendSignal(const UniqueFd& process, int number) {
  if (::syscall(SYS_pidfd_send_signal, process.get(), number, nullptr, 0) != 0 && errno != ESRCH) {
    throw LaunchError("Could not signal the engine: " + systemText(errno));
  }
}

void killAndWait(const UniqueFd& process) {
  sendSignal(process, SIGKILL);
  if (!endsWithin(process, kKillWait)) throw LaunchError("the engine did not end after SIGKILL");
}

// Removes what the engines of the data root left on the host, as the root's
// next engine would at its start, its containers first: the engine program
// does it, holding the data root's lock (so an engine started meanwhile
// keeps its own), and prints a line for each thing it removed and each that
// is left, which go to `report`. Answers its failure's text; none when
// nothing of the root is left.
std::optional<std::string> removeLeftovers(const ShutdownOptions& options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "its clean-up could not start: " + systemText(errno);
  UniqueFd reading(ends[0]);
  pid_t child = -1;
  {
    const UniqueFd writing(ends[1]);
    child = startDetached({options.engine.string(), "--remove-leftovers", options.dataRoot.string()}, options.logFile,
                          {.output = writing.get()});
  }
  const auto deadline = std::chrono::steady_clock::now() + kLeftoversWait;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{reading.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t read = ::read(reading.get(), buffer, sizeof(buffer));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    // What it removed is known to it and to the data root's user alone; a
    // bound keeps a runaway from filling memory. It is passed on as it
    // comes: a clean-up that waits for another one says so at once.
    const std::size_t taken = std::min(static_cast<std::size_t>(read), kMaxReport - text.size());
    text.append(buffer, taken);
    if (options.report != nullptr) options.report->write(buffer, static_cast<std::streamsize>(taken)).flush();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "its clean-up could not be followed: " + systemText(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string left;
  std::string waited;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("left ")) left += (left.empty() ? "" : ", ") + line.substr(5);
    // Another clean-up held the data root, and this one waited for it.
    if (line.starts_with("waiting: ")) waited = " (" + line.substr(9) + ")";
  }
  return "removing what it left failed with " + describeWaitStatus(status) + waited +
         (left.empty() ? std::string() : " (left: " + left + ")") + "; see " + options.logFile.string();
}

// Whether the process is the engine program's clean-up of what engines left
// (`mirn-engine --remove-leftovers`), which holds the lock while it works.
bool isCleanUp(const UniqueFd& process) {
  std::string command;
  try {
    command = readFileContents("/proc/" + std::to_string(processIdOf(process)) + "/cmdline", 64 * 1024);
  } catch (const std::exception&) {
    return false;
  }
  // "<program>\0--remove-leftovers\0<data root>\0"
  const std::size_t first = command.find('\0');
  if (first == std::string::npos) return false;
  const std::size_t second = command.find('\0', first + 1);
  return second != std::string::npos && command.substr(first + 1, second - first - 1) == "--remove-leftovers";
}

std::string removedText(const std::optional<std::string>& failure) {
  return failure ? *failure : "the containers it left are stopped";
}

// Ends an engine in its start, or one that does not answer: SIGTERM ends it
// as it stands, leaving its containers; SIGKILL when it outstays its grace.
void endStarting(const UniqueFd& process, const ShutdownOptions& options, const std::string& which,
                 std::chrono::milliseconds grace) {
  sendSignal(process, SIGTERM);
  if (endsWithin(process, grace)) return;
  killAndWait(process);
  std::string text =
      "the engine, " + which + " did not end within " + secondsText(grace) + " of SIGTERM and was killed";
  if (options.stopContainers) text += "; " + removedText(removeLeftovers(options));
  throw LaunchError(text);
}

// What holds the data root's lock, when it is no clean-up of another
// shutdown (which is no engine: this one's own clean-up waits for it): the
// root's engine in its start, or after its socket stopped answering. Only a
// process of the engine program is the root's engine; any other holder
// fails the shutdown, untouched.
std::optional<UniqueFd> engineHoldingLock(const UniqueFd& lockFile, const ShutdownOptions& options) {
  std::optional<UniqueFd> holder = lockHolder(lockFile);
  if (!holder || isCleanUp(*holder)) return std::nullopt;
  if (runsProgram(*holder, options.engine)) return holder;
  throw LaunchError((options.dataRoot / "engine.lock").string() + " is held by pid " +
                    std::to_string(processIdOf(*holder)) + " (" + commandName(*holder) +
                    "), not by an engine: nothing was stopped");
}

// How an engine of the root was ended: whether it left what it ran behind
// (ended by a signal, or its Shutdown failed: the failure's text).
struct EngineEnd {
  bool leftBehind = true;
  std::optional<std::string> callFailure;
};

// Asks the engine serving the data root's socket to shut down, and waits for
// its end; SIGTERM when the call is not answered in time, SIGKILL when it
// outstays its grace (a failure).
EngineEnd endServing(const UniqueFd& engine, const fs::path& socketPath, const ShutdownOptions& options) {
  const ShutdownCall call = askToShutDown(socketPath, options.stopContainers, options.callTimeout);
  if (!call.answered) {
    // Held at the gate of a start still in progress, or hung: SIGTERM ends
    // the engine wherever its start is, leaving its containers.
    const std::string which = "whose Shutdown call was not answered within " + secondsText(options.callTimeout) + ",";
    endStarting(engine, options, which, options.grace);
    // Ended, though not as asked: the status stays, the user learns it.
    if (options.warnings != nullptr) {
      *options.warnings << "mirn-launch: the engine did not answer its Shutdown call within "
                        << secondsText(options.callTimeout) << " and was ended by SIGTERM\n"
                        << std::flush;
    }
    return {};
  }
  if (endsWithin(engine, options.grace)) return {call.failure.has_value(), call.failure};
  killAndWait(engine);
  std::string text =
      "the engine did not end within " + secondsText(options.grace) + " of the Shutdown call and was killed";
  if (options.stopContainers) text += "; " + removedText(removeLeftovers(options));
  throw LaunchError(text);
}

}  // namespace

void shutdownEngine(const ShutdownOptions& options) {
  const fs::path socketPath = options.dataRoot / "engine.sock";
  const auto deadline = std::chrono::steady_clock::now() + options.callTimeout;
  const std::string root = options.dataRoot.string();
  // What the last engine ended left; with none found, what the engines
  // before it left.
  EngineEnd last;
  // Each round ends the engine that holds the root now, or waits for the one
  // a launch in progress starts, until no engine of the root is left.
  for (bool first = true;; first = false) {
    // An engine of the root holds its lock for its life: with no lock file,
    // none runs.
    if (const std::optional<UniqueFd> lockFile = openLockFile(options.dataRoot)) {
      std::optional<UniqueFd> engine = serverProcess(socketPath);
      // The link an ended engine left may lead to a socket another engine
      // took over since, one of another data root: only the lock's holder
      // is asked.
      if (engine && !holdsLock(processIdOf(*engine), *lockFile)) engine.reset();
      const bool serving = engine.has_value();
      // No engine serves the root yet: one may still be starting (or hung
      // in its start), holding the root's lock. A Shutdown never waits for
      // that start.
      if (!serving) engine = engineHoldingLock(*lockFile, options);
      if (engine) {
        // Engines that keep coming (launches one after another) are not
        // chased for ever.
        if (!first && std::chrono::steady_clock::now() >= deadline) {
          throw LaunchError("an engine of " + root + " still runs (pid " + std::to_string(processIdOf(*engine)) +
                            "): engines kept starting for " + secondsText(options.callTimeout));
        }
        if (serving) {
          last = endServing(*engine, socketPath, options);
        } else {
          endStarting(*engine, options, "whose start had not finished,", std::min(options.grace, options.callTimeout));
          last = {};
        }
        continue;
      }
    }
    // A launch in progress has started an engine that has not taken the
    // root yet: it is ended once it has, or its launch fails.
    if (launchInProgress(options.dataRoot)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw LaunchError("an engine of " + root + " may still start: a launch in progress did not end within " +
                          secondsText(options.callTimeout));
      }
      std::this_thread::sleep_for(kLaunchPoll);
      continue;
    }
    // With no engine left, what the root's engines left goes too.
    std::error_code error;
    if (!last.leftBehind || !options.stopContainers || !fs::is_directory(options.dataRoot, error)) return;
    const std::optional<std::string> failure = removeLeftovers(options);
    if (!failure) return;
    // Refused because an engine took the root meanwhile: that one goes too.
    if (const std::optional<UniqueFd> lockFile = openLockFile(options.dataRoot);
        (lockFile && engineHoldingLock(*lockFile, options)) || launchInProgress(options.dataRoot)) {
      continue;
    }
    if (last.callFailure) {
      throw LaunchError("the engine ended, but its Shutdown failed (" + *last.callFailure + "), and " + *failure);
    }
    throw LaunchError("no engine of " + root + " runs, and " + *failure);
  }
}

}  // namespace mirn::control
