#include "engine/host/socket_directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/decimal_integer.h"
#include "platform/folder_listing.h"
#include "platform/logger.h"
#include "runtime/linux/tree_removal.h"

namespace mirn {

namespace {

constexpr std::string_view kPrefix = "mirn-";

// An optional sign, then digits only, within the signed 32-bit range.
std::optional<pid_t> processIdOf(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::optional<std::int64_t> number = parseDecimalInteger(name.substr(kPrefix.size()));
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*number);
}

bool isOwnedFolder(const std::filesystem::path& path, uid_t owner) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == owner;
}

}  // namespace

SocketPaths SocketPaths::forProcess(const std::filesystem::path& temporaryFolder, pid_t pid) {
  const std::filesystem::path directory = temporaryFolder / ("mirn-" + std::to_string(pid));
  return {directory, directory / "engine.sock", directory / "engine-fd.sock"};
}

bool fitsSocketAddress(const std::filesystem::path& path) { return path.native().size() + 1 <= kMaxSocketAddressBytes; }

void cleanupStaleSocketDirectories(const std::filesystem::path& temporaryFolder, uid_t owner, const Logger& logger) {
  const auto entries = visibleEntries(temporaryFolder);
  if (!entries) return;
  for (const std::filesystem::path& entry : *entries) {
    const std::string name = entry.filename().string();
    const std::optional<pid_t> pid = processIdOf(name);
    if (!pid) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    if (!isOwnedFolder(entry, owner)) continue;
    try {
      runtime::removeTreeAt(entry);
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
    runtime::removeTreeAt(directory);
  } catch (const std::system_error&) {
    // What stays is the next engine's stale folder to clean up.
  }
}

}  // namespace mirn
