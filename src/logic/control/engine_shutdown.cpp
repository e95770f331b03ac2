#include "logic/control/engine_shutdown.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <future>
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

// Stops the containers a killed engine left, and removes the rest of what it
// left on the host, as the data root's next engine would at its start: the
// engine program does it, holding the data root's lock, so an engine started
// meanwhile keeps its own. Answers how it went, for the launcher's message.
std::string removeLeftovers(const ShutdownOptions& options) {
  const pid_t child =
      startDetached({options.engine.string(), "--remove-leftovers", options.dataRoot.string()}, options.logFile);
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (process && !endsWithin(process, kLeftoversWait)) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "stopping the containers it left could not be followed: " + systemText(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "the containers it left are stopped";
  return "stopping the containers it left failed with " + describeWaitStatus(status) + "; see " +
         options.logFile.string();
}

}  // namespace

void shutdownEngine(const ShutdownOptions& options) {
  const fs::path socketPath = options.dataRoot / "engine.sock";
  const std::optional<UniqueFd> engine = serverProcess(socketPath);
  if (!engine) return;
  askToShutDown(socketPath, options.stopContainers, options.callTimeout);
  if (endsWithin(*engine, options.grace)) return;
  if (::syscall(SYS_pidfd_send_signal, engine->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    throw LaunchError("Could not kill the engine: " + systemText(errno));
  }
  if (!endsWithin(*engine, kKillWait)) throw LaunchError("the engine did not end after SIGKILL");
  std::string text =
      "the engine did not end within " + secondsText(options.grace) + " of the Shutdown call and was killed";
  if (options.stopContainers) text += "; " + removeLeftovers(options);
  throw LaunchError(text);
}

}  // namespace mirn::control
