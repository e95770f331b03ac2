#include "logic/control/launch_in_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "logic/control/control_protocol.h"
#include "logic/control/engine_launcher.h"
#include "platform/decimal_integer.h"
#include "platform/file_contents.h"
#include "platform/unique_fd.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;

// A command line: a few paths and options.
constexpr std::size_t kMaxCommandLine = 64 * 1024;

// Whether a launcher holds its turn on the default control socket, which it
// keeps until the engine it started holds its data root or has ended.
bool launchTurnHeld() {
  std::string path;
  try {
    path = launchTurnPath(controlSocketPath(std::nullopt).string());
  } catch (const std::exception&) {
    return false;  // no place for a control socket: no launcher has one
  }
  const UniqueFd turn(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (!turn || ::fstat(turn.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // A shared lock, let go of at once, is refused while a launcher holds its
  // exclusive one.
  while (::flock(turn.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

// The arguments of the process at `process` (its /proc folder), its
// program's name left out; none once it has ended.
std::optional<std::vector<std::string>> argumentsOf(const fs::path& process) {
  std::optional<std::string> text;
  try {
    text = readFileUpTo(process / "cmdline", kMaxCommandLine);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\0', at), text->size());
    arguments.emplace_back(*text, at, end - at);
    at = end + 1;
  }
  if (arguments.empty()) return std::nullopt;
  arguments.erase(arguments.begin());
  return arguments;
}

// Whether the launcher at `process` launches the engine of `dataRoot`: it
// is no shutdown, and names that root or none.
bool launchesFor(const fs::path& process, const fs::path& dataRoot) {
  const std::optional<std::vector<std::string>> arguments = argumentsOf(process);
  if (!arguments) return false;
  std::optional<std::string> named;
  for (std::size_t index = 0; index < arguments->size(); ++index) {
    const std::string& argument = (*arguments)[index];
    if (argument == "--shutdown" || argument == "--help" || argument == "-h") return false;
    if (argument == "--data-root" && index + 1 < arguments->size()) named = (*arguments)[index + 1];
    if (argument.starts_with("--data-root=")) named = argument.substr(12);
  }
  if (!named) return true;
  fs::path root = *named;
  std::error_code error;
  // Relative to the folder the launcher works in.
  if (root.is_relative()) root = fs::read_symlink(process / "cwd", error) / root;
  if (error) return false;
  const fs::path launched = fs::weakly_canonical(root, error);
  if (error) return false;
  const fs::path ours = fs::weakly_canonical(dataRoot, error);
  return !error && launched == ours;
}

}  // namespace

bool launchInProgress(const fs::path& dataRoot) {
  if (launchTurnHeld()) return true;
  // A launcher started before this shutdown may not have its turn yet.
  struct stat self{};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  std::error_code error;
  for (fs::directory_iterator processes("/proc", error), end; !error && processes != end; processes.increment(error)) {
    const std::optional<std::int64_t> pid = parseDecimalInteger(processes->path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    struct stat program{};
    if (::stat((processes->path() / "exe").c_str(), &program) != 0) continue;
    if (program.st_dev != self.st_dev || program.st_ino != self.st_ino) continue;
    if (launchesFor(processes->path(), dataRoot)) return true;
  }
  return false;
}

}  // namespace mirn::control
