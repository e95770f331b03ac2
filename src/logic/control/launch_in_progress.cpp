#include "logic/control/launch_in_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logic/control/control_protocol.h"
#include "logic/control/engine_launcher.h"
#include "logic/control/lock_holder.h"
#include "logic/control/peer_process.h"
#include "models/mirn_prefix.h"
#include "platform/decimal_integer.h"
#include "platform/file_contents.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"

namespace mirn::control {

namespace {

namespace fs = std::filesystem;

// A command line: a few paths and options.
constexpr std::size_t kMaxCommandLine = 64 * 1024;
// An environment: the kernel takes at most a quarter of the default 8 MiB
// stack for the arguments and environment of a program together.
constexpr std::size_t kMaxEnvironment = 2 * 1024 * 1024;
// The status file of a process: a few dozen short lines.
constexpr std::size_t kMaxStatus = 64 * 1024;

// A file of the process at `process` (its /proc folder) split at its NUL
// characters; none once the process has ended, or when the file is larger
// than `limit`.
std::optional<std::vector<std::string>> wordsOf(const fs::path& file, std::size_t limit) {
  std::optional<std::string> text;
  try {
    text = readFileUpTo(file, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\0', at), text->size());
    words.emplace_back(*text, at, end - at);
    at = end + 1;
  }
  return words;
}

// The real user of the process at `process`, as its "Uid:" line gives it.
std::optional<uid_t> realUserOf(const fs::path& process) {
  std::optional<std::string> status;
  try {
    status = readFileUpTo(process / "status", kMaxStatus);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!status) return std::nullopt;
  const std::size_t line = status->find("\nUid:\t");
  if (line == std::string::npos) return std::nullopt;
  const std::size_t from = line + 6;
  const std::size_t end = status->find_first_of("\t\n", from);
  const std::optional<std::int64_t> uid = parseDecimalInteger(status->substr(from, end - from));
  if (!uid || *uid < 0 || *uid > 0xffffffffLL) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

// The data root the launcher at `process` resolves when its command line
// names none, as it resolves it for itself: from the environment it started
// with, its real user and its working folder.
std::optional<fs::path> defaultRootOf(const fs::path& process, const fs::path& workingFolder) {
  const std::optional<std::vector<std::string>> entries = wordsOf(process / "environ", kMaxEnvironment);
  const std::optional<uid_t> user = realUserOf(process);
  if (!entries || !user) return std::nullopt;
  // The first of two entries of one name is the one getenv finds.
  std::map<std::string, std::string, std::less<>> variables;
  for (const std::string& entry : *entries) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  const FolderEnvironment environment{[&variables](const char* name) -> std::optional<std::string> {
                                        const auto found = variables.find(std::string_view(name));
                                        if (found == variables.end()) return std::nullopt;
                                        return found->second;
                                      },
                                      *user};
  return defaultDataRoot(environment, workingFolder);
}

// The absolute data root the launcher at `process` launches the engine of:
// the one its command line names, else its own default one. None for a
// shutdown or a request for help, or once the process has ended.
std::optional<fs::path> launchedRoot(const fs::path& process) {
  std::optional<std::vector<std::string>> arguments = wordsOf(process / "cmdline", kMaxCommandLine);
  if (!arguments || arguments->empty()) return std::nullopt;
  arguments->erase(arguments->begin());
  std::optional<std::string> named;
  for (std::size_t index = 0; index < arguments->size(); ++index) {
    const std::string& argument = (*arguments)[index];
    if (argument == "--shutdown" || argument == "--help" || argument == "-h") return std::nullopt;
    if (argument == "--data-root" && index + 1 < arguments->size()) named = (*arguments)[index + 1];
    if (argument.starts_with("--data-root=")) named = argument.substr(12);
  }
  // Relative roots are taken from the folder the launcher works in.
  std::error_code error;
  const fs::path workingFolder = fs::read_symlink(process / "cwd", error);
  if (error) return std::nullopt;
  std::optional<fs::path> root = named ? std::optional<fs::path>(*named) : defaultRootOf(process, workingFolder);
  if (root && root->is_relative()) root = workingFolder / *root;
  return root;
}

// Whether the launcher at `process` launches the engine of `dataRoot`.
bool launchesFor(const fs::path& process, const fs::path& dataRoot) {
  const std::optional<fs::path> root = launchedRoot(process);
  if (!root) return false;
  std::error_code error;
  const fs::path launched = fs::weakly_canonical(*root, error);
  if (error) return false;
  const fs::path ours = fs::weakly_canonical(dataRoot, error);
  return !error && launched == ours;
}

// Whether a launcher holds its turn on the default control socket, which it
// keeps until the engine it started holds its data root or has ended, to
// launch the engine of `dataRoot`.
bool launchTurnHeld(const fs::path& dataRoot) {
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
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    // Held: by a launch of this root, or of another one, which this
    // shutdown has no business waiting for.
    std::optional<UniqueFd> holder;
    try {
      holder = lockHolder(turn);
    } catch (const LaunchError&) {
      return false;
    }
    if (!holder || !launchesFor("/proc/" + std::to_string(processIdOf(*holder)), dataRoot)) return false;
    // What was read was the holder's own only while it still runs.
    try {
      return !endsWithin(*holder, std::chrono::milliseconds(0));
    } catch (const LaunchError&) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool launchInProgress(const fs::path& dataRoot) {
  // A launcher started before this shutdown may not have its turn yet. This
  // look costs a stat per process, the turn's holder one per open
  // descriptor: it comes first.
  struct stat self{};
  if (::stat("/proc/self/exe", &self) == 0) {
    std::error_code error;
    for (fs::directory_iterator processes("/proc", error), end; !error && processes != end;
         processes.increment(error)) {
      const std::optional<std::int64_t> pid = parseDecimalInteger(processes->path().filename().string());
      if (!pid || *pid == ::getpid()) continue;
      struct stat program{};
      if (::stat((processes->path() / "exe").c_str(), &program) != 0) continue;
      if (program.st_dev != self.st_dev || program.st_ino != self.st_ino) continue;
      if (launchesFor(processes->path(), dataRoot)) return true;
    }
  }
  return launchTurnHeld(dataRoot);
}

}  // namespace mirn::control
