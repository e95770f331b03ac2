// Work on a folder tree that must never reach outside its root: every path is
// resolved inside the root as if the root were "/" (".." at the top stays at
// the top, symbolic links are followed inside the root only), so nothing an
// archive names can create, change or remove anything elsewhere.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::runtime {

// A relative path as clean components: no "", "." or ".." parts and no
// leading "/". ".." removes the previous part and stops at the top.
std::vector<std::string> cleanComponents(std::string_view path);

// A place below the root as it lies there, links among its parents resolved:
// the places a walk reached form a tree, one node per place, so that marks on
// places cost a pointer each rather than a path.
class LandedPlace {
 public:
  LandedPlace() = default;
  ~LandedPlace();
  LandedPlace(const LandedPlace&) = delete;
  LandedPlace& operator=(const LandedPlace&) = delete;

  // The place `name` in this one, added when new.
  LandedPlace& child(const std::string& name);
  // Nothing when no walk reached it.
  const LandedPlace* find(const std::string& name) const;
  const LandedPlace* parent() const { return parent_; }
  const std::map<std::string, std::unique_ptr<LandedPlace>, std::less<>>& children() const { return children_; }
  // The length of its path from the root, "/" and all ("/a/b" is 4; the
  // root is 0).
  std::size_t pathLength() const { return pathLength_; }
  // Its path from the root as clean components joined by "/" ("" for the
  // root), for a path handed to the kernel and for messages.
  std::string path() const;

 private:
  LandedPlace* parent_ = nullptr;
  std::string name_;
  std::size_t pathLength_ = 0;
  std::map<std::string, std::unique_ptr<LandedPlace>, std::less<>> children_;
};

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
  // symbolic links; a missing entry is no error. A stop requested through
  // `stop` ends the removal at the next entry, leaving the rest.
  static void removeTree(int parentFd, const std::string& name, std::stop_token stop = {});

 private:
  friend class FolderWalk;
  UniqueFd openDirectory(const std::vector<std::string>& components, bool create, int linksFollowed) const;

  UniqueFd root_;
  std::string rootPath_;  // as the kernel names the root folder
};

// Opens folders below a RootedDirectory, as its openDirectory does, one part
// at a time from the folder above, and holds the folders of the path it
// opened last: the next path opens from the deepest folder the two share, not
// from the root. So a layer's entries, which an archive lists folder by
// folder, cost work in proportion to their own paths, however deep they lie.
// The caller says when something it removed may have been one of the held
// folders.
class FolderWalk {
 public:
  // `places` is the root's place; the walk adds the places it reaches.
  FolderWalk(const RootedDirectory& root, LandedPlace& places, int linksFollowed = 0);

  struct Folder {
    int fd;  // O_PATH, held by the walk until its next open or forget
    LandedPlace& place;
  };
  Folder open(const std::vector<std::string>& components, bool create);

  // Lets go of the held folders, after a folder or link among them may have
  // been removed or replaced.
  void forget() { held_.clear(); }

 private:
  struct Held {
    std::string name;  // the part of the path opened
    UniqueFd fd;
    LandedPlace* place;
  };
  // The folder `name` names in the innermost held one (or the root): a
  // folder there, or one that a symbolic link there leads to inside the root.
  Held openPart(const std::string& name, bool create);
  Held followLink(int folderFd, LandedPlace& folder, const std::string& name, bool create);
  LandedPlace& placeOf(int fd);

  const RootedDirectory& root_;
  LandedPlace& places_;
  int linksFollowed_;
  std::vector<Held> held_;
};

}  // namespace mirn::runtime
