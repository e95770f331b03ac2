#include "runtime/linux/longest_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include "platform/link_free_folders.h"
#include "platform/folder_listing.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/rooted_directory.h"

namespace mirn::runtime {

namespace {

// A folder on the way down: the length of its path, and the names of the
// folders in it still to look into. Only names wait, never whole paths, so
// what waits grows with the names the tree holds, not with their depth.
struct Level {
  std::size_t pathLength;
  std::vector<std::string> folders;
};

}  // namespace

std::size_t longestPathBelow(int rootFd, std::stop_token stop) {
  // The path of the folder being looked into, from the root with a leading
  // "/" ("" for the root): cut back and grown as the walk goes up and down.
  std::string path;
  std::vector<Level> levels;
  std::size_t longest = 0;
  // Lists the folder at `path`, opened from the root without following a
  // link (one descriptor at a time, however deep the tree), and makes it the
  // deepest level.
  auto enter = [&] {
    if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
    const UniqueFd folder(openAt2(rootFd, path.empty() ? "." : path.c_str() + 1, O_PATH | O_DIRECTORY,
                                  RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV));
    if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot open ." + path);
    Level level{path.size(), {}};
    for (auto& name : namesIn(folder.get(), "." + path)) {
      const std::size_t length = path.size() + 1 + name.size();
      longest = std::max(longest, length);
      struct stat status{};
      if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot inspect ." + path + "/" + name);
      }
      if (S_ISDIR(status.st_mode) && length < PATH_MAX) level.folders.push_back(std::move(name));
    }
    levels.push_back(std::move(level));
  };
  enter();
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.folders.empty()) {
      levels.pop_back();
      continue;
    }
    path.resize(level.pathLength);
    path += "/" + level.folders.back();
    level.folders.pop_back();
    enter();
  }
  return longest;
}

}  // namespace mirn::runtime
