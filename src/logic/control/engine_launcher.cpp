#include "logic/control/engine_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

#include "logic/control/control_client.h"
#include "logic/control/control_protocol.h"
#include "logic/control/control_socket.h"
#include "logic/control/detached_program.h"
#include "logic/control/engine_shutdown.h"
#include "logic/control/peer_process.h"
#include "models/mirn_prefix.h"
#include "platform/decimal_integer.h"
#include "platform/file_contents.h"
#include "platform/folders.h"
#include "platform/private_directory.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// An engine whose start failed ends as soon as it has answered so.
constexpr auto kFailedEngineEnd = std::chrono::seconds(5);
// How long an engine the launch gives up on has to end after SIGTERM (its
// own end takes at most a few seconds) before it is killed.
constexpr auto kStartedEngineGrace = std::chrono::seconds(5);
constexpr const char* kUsage =
    "Usage: mirn-launch [--control-socket PATH] [--data-root PATH] [--engine PATH] [--log-file PATH] "
    "[--timeout SECONDS]\n"
    "       mirn-launch --shutdown [--data-root PATH] [--stop-containers] [--timeout SECONDS]";

fs::path defaultLogFile() { return stateDirectory() / "software.quorvantic.Mirn" / "mirn-engine.log"; }

fs::path defaultEngine() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw LaunchError("Could not find this program's folder: " + error.message());
  return self.parent_path() / "mirn-engine";
}

std::optional<ControlClient> tryConnect(const std::string& path) {
  try {
    return ControlClient::connect(path);
  } catch (const ControlSocketError&) {
    return std::nullopt;
  }
}

// Held while a launcher looks for the engine and starts it, so that two
// launchers started together make one engine.
UniqueFd takeLaunchTurn(const fs::path& controlPath, Clock::time_point deadline) {
  const std::string path = launchTurnPath(controlPath.string());
  UniqueFd lock;
  try {
    lock = openRegularFileForWriting(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  } catch (const NotRegularFileError& error) {
    throw LaunchError(error.what());
  }
  if (!lock) throw LaunchError("Could not open " + path + ": " + systemText(errno));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) throw LaunchError("Could not lock " + path + ": " + systemText(errno));
    if (Clock::now() >= deadline) throw LaunchError("Another launcher kept " + path + " locked");
    std::this_thread::sleep_for(kPollInterval);
  }
  return lock;
}

// Ends an engine this launcher started and gives up on (it did not answer
// in time): SIGTERM, which ends it wherever its start is, then SIGKILL after
// a short grace (a stopped or wedged process), so that neither it nor the
// data root's lock it may hold is left in the next launch's way. The child
// is not reaped before, so its process id is still its own.
void endStartedEngine(pid_t child) {
  ::kill(child, SIGTERM);
  const Clock::time_point deadline = Clock::now() + kStartedEngineGrace;
  while (::waitpid(child, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The size of the log file now: where what a started engine logs begins.
std::uintmax_t logSize(const fs::path& logFile) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(logFile, error);
  return error ? 0 : size;
}

// The text of the last error line logged since `offset`, in at most the
// last 64 KiB of them: the cause of an engine's failed start. Only a regular
// file is read (never blocking on a FIFO in its place).
std::optional<std::string> lastLoggedError(const fs::path& logFile, std::uintmax_t offset) {
  constexpr std::uintmax_t kTail = 64 * 1024;
  const UniqueFd log(::open(logFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (!log || ::fstat(log.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  if (size <= offset) return std::nullopt;
  const std::uintmax_t from = std::max(offset, size > kTail ? size - kTail : 0);
  std::string text(size - from, '\0');
  const ssize_t read = ::pread(log.get(), text.data(), text.size(), static_cast<off_t>(from));
  text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  std::optional<std::string> found;
  // "<time> error <subsystem>/<category>: <text>"
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::string_view entry(text.data() + line, end - line);
    const std::size_t level = entry.find(' ');
    const std::size_t colon = entry.find(": ");
    if (level != std::string_view::npos && entry.substr(level + 1).starts_with("error ") &&
        colon != std::string_view::npos) {
      found = std::string(entry.substr(colon + 2));
    }
    line = end + 1;
  }
  return found;
}

// The client of the engine `child` started, once it answers. A child that
// ended is reaped, and `child` then set to 0: its process id is no longer its
// own.
ControlClient waitForEngine(pid_t& child, const fs::path& controlPath, const fs::path& logFile,
                            std::uintmax_t logOffset, Clock::time_point deadline) {
  for (;;) {
    if (auto client = tryConnect(controlPath.string())) return std::move(*client);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = 0;
      if (auto client = tryConnect(controlPath.string())) return std::move(*client);
      const std::optional<std::string> cause = lastLoggedError(logFile, logOffset);
      throw LaunchError("the engine exited with " + describeWaitStatus(status) +
                        " before its control socket answered" + (cause ? ": " + *cause : std::string()) + "; see " +
                        logFile.string());
    }
    if (Clock::now() >= deadline) {
      endStartedEngine(child);
      throw LaunchError("the engine did not answer on " + controlPath.string() + " in time; see " + logFile.string());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The engine process on the other end of `client`, so that the launch can
// wait for the end of an engine whose start failed; none when it cannot be
// followed, which only spares that wait.
std::optional<UniqueFd> followed(const ControlClient& client, const fs::path& controlPath) {
  try {
    return peerProcess(client.fd(), controlPath.string());
  } catch (const LaunchError&) {
    return std::nullopt;
  }
}

// The option, else this process's own data root; made absolute.
fs::path dataRootOf(const LauncherOptions& options) {
  return fs::absolute(options.dataRoot ? fs::path(*options.dataRoot) : MirnPrefix::root());
}

fs::path canonicalOrEmpty(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? fs::path() : resolved;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

LauncherOptions parseLauncherArguments(std::span<const std::string> arguments) {
  LauncherOptions options;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    std::string name = arguments[index];
    if (name == "--shutdown" || name == "--stop-containers") {
      (name == "--shutdown" ? options.shutdown : options.stopContainers) = true;
      continue;
    }
    std::optional<std::string> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    std::optional<std::string>* target = name == "--control-socket" ? &options.controlSocket
                                         : name == "--data-root"    ? &options.dataRoot
                                         : name == "--engine"       ? &options.engine
                                         : name == "--log-file"     ? &options.logFile
                                                                    : nullptr;
    if (!target && name != "--timeout") throw LauncherUsageError("Unknown option: " + name);
    if (!value) {
      if (index + 1 == arguments.size()) throw LauncherUsageError("Missing value for " + name);
      value = arguments[++index];
    }
    if (value->empty()) throw LauncherUsageError("Empty value for " + name);
    if (target) {
      *target = *value;
      continue;
    }
    const std::optional<std::int64_t> seconds = parseDecimalInteger(*value);
    if (!seconds || *seconds <= 0 || *seconds > 86400) {
      throw LauncherUsageError("--timeout takes a number of seconds from 1 to 86400: " + *value);
    }
    options.timeout = std::chrono::seconds(*seconds);
  }
  if (options.stopContainers && !options.shutdown) throw LauncherUsageError("--stop-containers needs --shutdown");
  if (options.shutdown && (options.controlSocket || options.engine || options.logFile)) {
    throw LauncherUsageError("--shutdown takes only --data-root, --stop-containers and --timeout");
  }
  return options;
}

std::string launchEngine(const LauncherOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.timeout;
  const fs::path dataRoot = dataRootOf(options);
  const fs::path controlPath = controlSocketPath(options.controlSocket);
  const fs::path logFile = options.logFile ? fs::absolute(*options.logFile) : defaultLogFile();

  std::optional<ControlClient> client = tryConnect(controlPath.string());
  // The engine this launch started, until it is reaped; 0 when none.
  pid_t started = 0;
  // Held until this launch ends: by then the engine it started holds its
  // data root, or has ended.
  UniqueFd turn;
  if (!client) {
    try {
      makePrivateDirectory(controlPath.parent_path());
    } catch (const std::exception& error) {
      throw LaunchError(error.what());
    }
    turn = takeLaunchTurn(controlPath, deadline);
    client = tryConnect(controlPath.string());
    if (!client) {
      const fs::path engine = options.engine ? fs::absolute(*options.engine) : defaultEngine();
      const std::uintmax_t logOffset = logSize(logFile);
      // Until it holds its data root, the engine ends with this launcher: one
      // that no launcher configures would serve the control socket with no
      // root, out of every shutdown's sight, and the next launch would take
      // it for its own.
      started = startDetached({engine.string(), "--control-socket", controlPath.string()}, logFile,
                              {.endsWithStarter = true});
      client = waitForEngine(started, controlPath, logFile, logOffset, deadline);
    }
  }
  const std::optional<UniqueFd> engineProcess = followed(*client, controlPath);

  PingReply ping;
  try {
    client->setReplyTimeout(remaining(deadline));
    client->configure(dataRoot.string());
    // The first ping lasts until the engine's servers are up.
    client->setReplyTimeout(remaining(deadline));
    ping = client->ping();
  } catch (const ControlSocketError& error) {
    if (started != 0) endStartedEngine(started);
    throw LaunchError(std::string(error.what()) + " (control socket " + controlPath.string() + ")");
  }
  if (!ping.socketPath) {
    // The engine's start failed, and the engine ends: the launch ends after
    // it, so that the next one finds neither that engine nor its control
    // socket in its way.
    if (engineProcess && endsWithin(*engineProcess, std::min<std::chrono::milliseconds>(remaining(deadline),
                                                                                          kFailedEngineEnd))) {
      if (started != 0) ::waitpid(started, nullptr, WNOHANG);
    }
    throw LaunchError(ping.error.value_or("the engine answered no socket path"));
  }
  // Whether or not this launcher's configure was taken, the data root's link
  // must lead to the socket the engine serves: else it serves another root.
  const fs::path linked = canonicalOrEmpty(dataRoot / "engine.sock");
  if (linked.empty() || linked != canonicalOrEmpty(*ping.socketPath)) {
    throw LaunchError("the engine on " + controlPath.string() + " serves another data root");
  }
  return *ping.socketPath;
}

int runLauncher(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      out << kUsage << "\n";
      return 0;
    }
  }
  LauncherOptions options;
  try {
    options = parseLauncherArguments(arguments);
  } catch (const LauncherUsageError& error) {
    err << "mirn-launch: " << error.what() << "\n" << kUsage << "\n";
    return 64;
  }
  try {
    if (options.shutdown) {
      shutdownEngine({.dataRoot = dataRootOf(options),
                      .stopContainers = options.stopContainers,
                      .callTimeout = options.timeout,
                      .engine = defaultEngine(),
                      .logFile = defaultLogFile(),
                      .report = &out,
                      .warnings = &err});
      return 0;
    }
    out << launchEngine(options) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& error) {
    err << "mirn-launch: " << error.what() << "\n";
    return 1;
  }
}

std::string launchTurnPath(const std::string& controlPath) { return controlPath + ".launch"; }

std::string systemText(int error) { return std::strerror(error); }

}  // namespace mirn::control
