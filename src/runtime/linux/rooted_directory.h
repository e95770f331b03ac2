// Work on a folder tree that must never reach outside its root: every path is
// resolved inside the root as if the root were "/" (".." at the top stays at
// the top, symbolic links are followed inside the root only), so nothing an
// archive names can create, change or remove anything elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::runtime {

// A relative path as clean components: no "", "." or ".." parts and no
// leading "/". ".." removes the previous part and stops at the top.
std::vector<std::string> cleanComponents(std::string_view path);

class RootedDirectory {
 public:
  explicit RootedDirectory(const std::filesystem::path& root);

  int rootFd() const { return root_.get(); }

  // The folder `components` names, opened as O_PATH; missing folders are made
  // (mode 0755) when `create`, those a dangling symbolic link among the parts
  // names included, as other unpackers do. An empty list opens the root
  // itself. Fails with std::system_error; a part that is no folder gives
  // ENOTDIR.
  UniqueFd openDirectory(const std::vector<std::string>& components, bool create) const;

  // Where the open folder `folderFd` lies below the root, as clean
  // components, its symbolic links resolved.
  std::vector<std::string> componentsOf(int folderFd) const;

  // Removes `name` in `parentFd` with everything below it, without following
  // symbolic links; a missing entry is no error.
  static void removeTree(int parentFd, const std::string& name);

 private:
  UniqueFd openDirectory(const std::vector<std::string>& components, bool create, int linksFollowed) const;

  UniqueFd root_;
  std::string rootPath_;  // as the kernel names the root folder
};

}  // namespace mirn::runtime
