#include "engine/host/socket_directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/decimal_integer.h"
#include "platform/file_contents.h"
#include "platform/folder_listing.h"
#include "platform/logger.h"
#include "platform/tree_removal.h"

namespace mirn {

namespace {

constexpr std::string_view kPrefix = "mirn-";

std::optional<pid_t> processIdIn(std::string_view text) {
  const std::optional<std::int64_t> number = parseDecimalInteger(text);
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*number);
}

// Whether the folder `name` is a socket folder whose engine is gone:
// "mirn-<pid>" (an optional sign, then digits only, within the signed 32-bit
// range), as older engines named theirs, when no process has that id; and
// "mirn-<pid>-<start>" when no process has that id or the one that has it
// started at another time.
bool isStale(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-', 1);
  const std::optional<pid_t> pid = processIdIn(name.substr(0, dash));
  if (!pid) return false;
  std::optional<std::uint64_t> started;
  if (dash != std::string_view::npos) {
    const std::optional<std::int64_t> number = parseDecimalInteger(name.substr(dash + 1));
    if (!number || *number < 0 || name[dash + 1] == '+' || name[dash + 1] == '-') return false;
    started = static_cast<std::uint64_t>(*number);
  }
  if (::kill(*pid, 0) != 0 && errno == ESRCH) return true;
  if (!started) return false;
  const std::optional<std::uint64_t> now = processStartTime(*pid);
  return now && *now != *started;
}

bool isOwnedFolder(const std::filesystem::path& path, uid_t owner) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == owner;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  // The 22nd field; the second is the command's name in parentheses, which
  // may hold anything but ends at the last ')'.
  std::string stat;
  try {
    stat = readFileContents("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  const std::optional<std::int64_t> ticks = parseDecimalInteger(std::string_view(stat).substr(at, stat.find(' ', at) - at));
  if (!ticks || *ticks < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ticks);
}

SocketPaths SocketPaths::forProcess(const std::filesystem::path& temporaryFolder, pid_t pid) {
  const std::optional<std::uint64_t> started = processStartTime(pid);
  const std::filesystem::path directory =
      temporaryFolder / ("mirn-" + std::to_string(pid) + "-" + std::to_string(started.value_or(0)));
  return {directory, directory / "engine.sock", directory / "engine-fd.sock"};
}

bool fitsSocketAddress(const std::filesystem::path& path) { return path.native().size() + 1 <= kMaxSocketAddressBytes; }

void cleanupStaleSocketDirectories(const std::filesystem::path& temporaryFolder, uid_t owner, const Logger& logger) {
  const auto entries = visibleEntries(temporaryFolder);
  if (!entries) return;
  for (const std::filesystem::path& entry : *entries) {
    const std::string name = entry.filename().string();
    if (!isStale(name) || !isOwnedFolder(entry, owner)) continue;
    try {
      removeTreeAt(entry);
      logger.info("Cleaned up stale socket directory: " + name);
    } catch (const std::system_error& error) {
      logger.error("Cannot clean up stale socket directory " + name + ": " + error.what());
    }
  }
}

void removeOwnSocketDirectory(const std::filesystem::path& directory, uid_t owner) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner ||
      (status.st_mode & 077) != 0) {
    return;
  }
  try {
    removeTreeAt(directory);
  } catch (const std::system_error&) {
    // What stays is the next engine's stale folder to clean up.
  }
}

}  // namespace mirn
