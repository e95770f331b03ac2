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

#include "logic/control/detached_program.h"
#include "logic/control/engine_launcher.h"
#include "logic/control/lock_holder.h"
#include "logic/control/peer_process.h"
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

// The process listening on `socketPath`, held by a pidfd; none when nothing
// listens there (no socket, a dangling link, a socket nobody serves).
std::optional<UniqueFd> serverProcess(const fs::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof(address.sun_path)) throw LaunchError("Socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw LaunchError("Could not make a socket: " + systemText(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return std::nullopt;
    throw LaunchError("Could not connect to " + path + ": " + systemText(errno));
  }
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
                          writing.get());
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

}  // namespace

void shutdownEngine(const ShutdownOptions& options) {
  const fs::path socketPath = options.dataRoot / "engine.sock";
  // An engine of the root holds its lock for its life: with no lock file,
  // none runs.
  const std::optional<UniqueFd> lockFile = openLockFile(options.dataRoot);
  std::optional<UniqueFd> engine = lockFile ? serverProcess(socketPath) : std::nullopt;
  // The link an ended engine left may lead to a socket another engine took
  // over since, one of another data root: only the lock's holder is asked.
  if (engine && !holdsLock(processIdOf(*engine), *lockFile)) engine.reset();
  if (engine) {
    const ShutdownCall call = askToShutDown(socketPath, options.stopContainers, options.callTimeout);
    if (!call.answered) {
      // Held at the gate of a start still in progress, or hung: SIGTERM ends
      // the engine wherever its start is, leaving its containers.
      endStarting(*engine, options,
                  "whose Shutdown call was not answered within " + secondsText(options.callTimeout) + ",",
                  options.grace);
    } else if (endsWithin(*engine, options.grace)) {
      // What the engine could not remove goes as with no engine running.
      if (!call.failure || !options.stopContainers) return;
      if (const std::optional<std::string> failure = removeLeftovers(options)) {
        throw LaunchError("the engine ended, but its Shutdown failed (" + *call.failure + "), and " + *failure);
      }
      return;
    } else {
      killAndWait(*engine);
      std::string text =
          "the engine did not end within " + secondsText(options.grace) + " of the Shutdown call and was killed";
      if (options.stopContainers) text += "; " + removedText(removeLeftovers(options));
      throw LaunchError(text);
    }
  } else if (const std::optional<UniqueFd> starting = lockFile ? lockHolder(*lockFile) : std::nullopt;
             starting && !isCleanUp(*starting)) {
    // No engine serves the root yet: one may still be starting (or hung in
    // its start), holding the root's lock. A Shutdown never waits for that
    // start. Another shutdown's clean-up that holds it is no engine: this
    // one's own clean-up waits for it below.
    endStarting(*starting, options, "whose start had not finished,", std::min(options.grace, options.callTimeout));
  }
  // With no engine left, what the root's last engine left goes too.
  std::error_code error;
  if (!options.stopContainers || !fs::is_directory(options.dataRoot, error)) return;
  if (const std::optional<std::string> failure = removeLeftovers(options)) {
    throw LaunchError("no engine of " + options.dataRoot.string() + " runs, and " + *failure);
  }
}

}  // namespace mirn::control
