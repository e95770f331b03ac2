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
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/rooted_directory.h"

namespace mirn::runtime {

std::size_t longestPathBelow(int rootFd, std::stop_token stop) {
  // The folders still to look into, by their paths from the root with a
  // leading "/": one descriptor at a time, however deep the tree.
  std::vector<std::string> pending{""};
  std::size_t longest = 0;
  while (!pending.empty()) {
    if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const UniqueFd folder(openAt2(rootFd, path.empty() ? "." : path.c_str() + 1, O_PATH | O_DIRECTORY,
                                  RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV));
    if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot open ." + path);
    for (const auto& name : namesIn(folder.get(), "." + path)) {
      const auto childPath = path + "/" + name;
      longest = std::max(longest, childPath.size());
      struct stat status{};
      if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot inspect ." + childPath);
      }
      if (S_ISDIR(status.st_mode) && childPath.size() < PATH_MAX) pending.push_back(childPath);
    }
  }
  return longest;
}

}  // namespace mirn::runtime
