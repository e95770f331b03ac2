// Work on a folder tree that must never reach outside its root: every path is
// resolved inside the root as if the root were "/" (".." at the top stays at
// the top, symbolic links are followed inside the root only), so nothing an
// archive names can create, change or remove anything elsewhere.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::runtime {

// A relative path as clean components: no "", "." or ".." parts and no
// leading "/". ".." removes the previous part and stops at the top.
std::vector<std::string> cleanComponents(std::string_view path);

// The names in the open folder `folderFd` (O_PATH will do), "." and ".."
// left out, listed at once so that no listing stays open; `path` names the
// folder in messages. Fails with std::system_error.
std::vector<std::string> namesIn(int folderFd, const std::string& path);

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

  // The folder `components` names, opened as O_PATH, as a FolderWalk opens
  // it. An empty list opens the root itself.
  UniqueFd openDirectory(const std::vector<std::string>& components, bool create, std::stop_token stop = {}) const;

  // Removes `name` in `parentFd` with everything below it, without following
  // symbolic links and never into another file system: a mount point (a
  // folder or file on another device or mount than its folder) stays with
  // what it holds. A missing entry is no error. An entry the system refuses
  // to remove (an immutable file, say) stays, with the folders above it, and
  // the removal goes on with the rest; at the end it fails with a
  // std::system_error naming the first entry that stayed and how many more
  // did. Work goes level by level in a loop: the stack and the descriptors
  // of a few levels, however deep the tree. A stop requested through `stop`
  // ends the removal at the next entry, leaving the rest, without failing.
  static void removeTree(int parentFd, const std::string& name, std::stop_token stop = {});

 private:
  UniqueFd root_;
};

// Opens folders below a RootedDirectory as the kernel resolves a path inside
// a root, but one part at a time from the folder above, so that nothing ever
// leads out of the root: a symbolic link's text is put in front of the parts
// still to walk (an absolute one starts again at the root), ".." goes to the
// parent of the folder actually reached and never above the root, and at most
// 40 links are followed in all for one path (ELOOP past that). When
// `create`, the missing folders of where the path ends are made (mode 0755),
// those a dangling link among the parts names included, as other unpackers
// do, and only those: a missing folder that ".." leaves again is not made; a
// folder is never made at a path of PATH_MAX bytes or more from the root. A part that is no folder gives
// ENOTDIR. A requested stop is checked at every link followed and every
// folder made, and ends the open with kUnpackStopped.
//
// The walk holds the folders from the root down to the one it opened last,
// one descriptor a level, and the next path opens from the deepest folder the
// two share before any link: a layer's entries, which an archive lists folder
// by folder, cost work in proportion to their own paths plus the links they
// pass, however deep they lie. The caller says when something it removed may
// have been one of the held folders.
class FolderWalk {
 public:
  // `places` is the root's place; the walk adds the places it reaches.
  FolderWalk(const RootedDirectory& root, LandedPlace& places, std::stop_token stop = {});

  struct Folder {
    int fd;  // O_PATH, held by the walk until its next open or forget
    LandedPlace& place;
  };
  Folder open(const std::vector<std::string>& components, bool create);

  // Lets go of the held folders, after a folder or link among them may have
  // been removed or replaced.
  void forget();

  // The length of the longest path of a folder this walk made, "/" and all.
  std::size_t longestMade() const { return longestMade_; }

 private:
  struct Held {
    UniqueFd fd;
    LandedPlace* place;
  };
  Folder current();
  // Steps into the folder `name` names in the current one, or notes it as
  // missing when it is and `create`; answers the text of a symbolic link
  // found there instead, without stepping.
  std::optional<std::string> step(const std::string& name, bool create);
  // Steps to the folder above: one still missing is only forgotten.
  void up();
  // Makes the missing folders where the walk ended, and steps into them.
  void makeMissing();
  void stopWhenAsked() const;

  const RootedDirectory& root_;
  LandedPlace& places_;
  std::stop_token stop_;
  // The folders from the root (not held) down to the one reached last.
  std::vector<Held> held_;
  // Folders below the last held one that do not exist yet: made only once
  // the walk ends in them, so that ".." after a missing part makes nothing.
  std::vector<std::string> missing_;
  // The parts of the last open, and how many of them, from the first, `held_`
  // holds one to one: those walked before the first link.
  std::vector<std::string> opened_;
  std::size_t linkFree_ = 0;
  // Whether `held_` ends at the folder `opened_` names.
  bool whole_ = false;
  std::size_t longestMade_ = 0;
};

}  // namespace mirn::runtime
