#include "logic/control/engine_shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <optional>

#include "logic/control/detached_program.h"
#include "logic/control/engine_launcher.h"
#include "logic/control/peer_process.h"
#include "logic/engine_client.h"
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

// The Shutdown call, bounded by `timeout`. Its failure does not matter: the
// engine may end before its reply arrives, and one that stays is killed.
void askToShutDown(const fs::path& socketPath, bool stopContainers, std::chrono::milliseconds timeout) {
  // The client's gRPC threads may still post completions after a call that
  // timed out, so the pool outlives this function; it ends with the process.
  static auto* pool = new asio::thread_pool(1);
  const auto client = EngineClient::create(pool->get_executor(), socketPath.string());
  std::future<void> call = asio::co_spawn(
      pool->get_executor(),
      [client, stopContainers]() -> asio::awaitable<void> { co_await client->shutdownEngine(stopContainers); },
      asio::use_future);
  if (call.wait_for(timeout) == std::future_status::ready) {
    try {
      call.get();
    } catch (const std::exception&) {
    }
  }
}

std::string secondsText(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(duration.count()) + " ms";
}

// The process holding the data root's lock (`<data root>/engine.lock`, which
// an engine takes at the start of its start, before anything touches the
// root, and keeps for its life), held by a pidfd: the data root's engine
// while its start has not made the `engine.sock` link yet, or one that never
// will. The kernel's table of locks names it; the table is read again once
// the pidfd is open, so a process id reused meanwhile is never taken for it.
std::optional<UniqueFd> lockHolder(const fs::path& dataRoot) {
  struct stat file{};
  if (::lstat((dataRoot / "engine.lock").c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  const auto holderPid = [&file]() -> std::optional<pid_t> {
    std::ifstream locks("/proc/locks");
    char id[16];
    std::snprintf(id, sizeof(id), "%02x:%02x:", major(file.st_dev), minor(file.st_dev));
    const std::string lockedFile = id + std::to_string(file.st_ino);
    for (std::string line; std::getline(locks, line);) {
      // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
      // waiter's line has "->" after the number.
      std::istringstream words(line);
      std::string number, kind, mode, access, device;
      long pid = 0;
      if (!(words >> number >> kind) || kind != "FLOCK") continue;
      if (!(words >> mode >> access >> pid >> device) || device != lockedFile || pid <= 0) continue;
      return static_cast<pid_t>(pid);
    }
    return std::nullopt;
  };
  const std::optional<pid_t> pid = holderPid();
  if (!pid || *pid == ::getpid()) return std::nullopt;
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!process) {
    if (errno == ESRCH) return std::nullopt;
    throw LaunchError("Could not follow the data root's engine: " + systemText(errno));
  }
  if (holderPid() != pid) return std::nullopt;
  return process;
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
    text.append(buffer, static_cast<std::size_t>(read));
    // What it removed is known to it and to the data root's user alone; a
    // bound keeps a runaway from filling memory.
    if (text.size() > kMaxReport) text.resize(kMaxReport);
  }
  if (options.report != nullptr) *options.report << text << std::flush;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "its clean-up could not be followed: " + systemText(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "removing what it left failed with " + describeWaitStatus(status) + "; see " + options.logFile.string();
}

std::string removedText(const std::optional<std::string>& failure) {
  return failure ? *failure : "the containers it left are stopped";
}

}  // namespace

void shutdownEngine(const ShutdownOptions& options) {
  const fs::path socketPath = options.dataRoot / "engine.sock";
  if (const std::optional<UniqueFd> engine = serverProcess(socketPath)) {
    askToShutDown(socketPath, options.stopContainers, options.callTimeout);
    if (endsWithin(*engine, options.grace)) return;
    killAndWait(*engine);
    std::string text =
        "the engine did not end within " + secondsText(options.grace) + " of the Shutdown call and was killed";
    if (options.stopContainers) text += "; " + removedText(removeLeftovers(options));
    throw LaunchError(text);
  }
  // No engine serves the root yet: one may still be starting (or hung in its
  // start), holding the root's lock. A Shutdown never waits for that start:
  // SIGTERM ends the engine as it stands, leaving its containers.
  if (const std::optional<UniqueFd> starting = lockHolder(options.dataRoot)) {
    const auto grace = std::min(options.grace, options.callTimeout);
    sendSignal(*starting, SIGTERM);
    if (!endsWithin(*starting, grace)) {
      killAndWait(*starting);
      std::string text = "the engine, whose start had not finished, did not end within " + secondsText(grace) +
                         " of SIGTERM and was killed";
      if (options.stopContainers) text += "; " + removedText(removeLeftovers(options));
      throw LaunchError(text);
    }
  }
  // With no engine left, what the root's last engine left goes too.
  std::error_code error;
  if (!options.stopContainers || !fs::is_directory(options.dataRoot, error)) return;
  if (const std::optional<std::string> failure = removeLeftovers(options)) {
    throw LaunchError("no engine of " + options.dataRoot.string() + " runs, and " + *failure);
  }
}

}  // namespace mirn::control
