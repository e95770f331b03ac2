// Work on a folder tree that must never reach outside its root: every path is
// resolved inside the root as if the root were "/" (".." at the top stays at
// the top, symbolic links are followed inside the root only), so nothing an
// archive names can create, change or remove anything elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::runtime {

// A relative path as clean components: no "", "." or ".." parts and no
// leading "/". ".." removes the previous part and stops at the top.
std::vector<std::string> cleanComponents(std::string_view path);

// A place below the root as it lies there, links among its parents resolved:
// the places a walk looked up (whatever it found there) form a tree, one node
// per place, so that marks on places cost a pointer each rather than a path.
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
  // The folder open as `root`, reached by whoever opened it.
  explicit RootedDirectory(UniqueFd root);

  int rootFd() const { return root_.get(); }

 private:
  UniqueFd root_;
};

// Opens folders below a RootedDirectory as the kernel resolves a path inside
// a root, but one part at a time from the folder above, so that nothing ever
// leads out of the root: a symbolic link's text is put in front of the parts
// still to walk (an absolute one starts again at the root), ".." goes to the
// parent of the folder actually reached and never above the root, and at most
// 40 links are followed in all for one path (ELOOP past that). A missing part
// is passed over, whether or not the open makes folders: ".." after it leaves
// it again (as other unpackers resolve such a path), and an open that ends
// below one fails with ENOENT, or, when `create`, makes the missing folders
// where it ended (mode 0755), those a dangling link among the parts names
// included, and only those; a folder is never made at a path of PATH_MAX
// bytes or more from the root. A part that is no folder gives ENOTDIR. A
// requested stop is checked at every link followed and every folder made, and
// ends the open with kUnpackStopped.
//
// The walk keeps where each part of the last open led, with the folders it
// holds there (one descriptor a level), and the next open starts from the
// place the longest part the two paths share led to, links and all: a layer's
// entries, which an archive lists folder by folder, and entries through one
// link cost work in proportion to their own parts. Each such place stays in
// use only while every name the walk looked up on the way to it, whether it
// found a folder, a link or nothing there, is as it was: the caller tells the
// walk of every name it makes, replaces or removes (`changed`).
class FolderWalk {
 public:
  // `places` is the root's place; the walk adds the places it looks up.
  FolderWalk(const RootedDirectory& root, LandedPlace& places, std::stop_token stop = {});

  struct Folder {
    int fd;  // O_PATH, held by the walk until its next open or forget
    LandedPlace& place;
  };
  Folder open(const std::vector<std::string>& components, bool create);

  // The name at `place` was made, replaced or removed, with all below it:
  // what the walk found on a way through it is no longer used.
  void changed(const LandedPlace& place);

  // Lets go of the held folders and of all the walk kept.
  void forget();

  // The length of the longest path of a folder this walk made, "/" and all.
  std::size_t longestMade() const { return longestMade_; }
  // The parts walked by all opens, those of links' texts included: the work
  // the walk did.
  std::uint64_t partsWalked() const { return partsWalked_; }

 private:
  struct Held {
    UniqueFd fd;
    LandedPlace* place;
    std::uint64_t serial;  // tells a folder held again from the one it replaced
  };
  struct Missing {
    std::string name;
    LandedPlace* place;
    std::uint64_t serial;
  };
  // Where the walk stood once the first parts of the last open were walked:
  // the depth of `held_` and `missing_` then, with the serials of their last
  // entries, which show that neither was cut back since.
  struct Checkpoint {
    std::size_t held;
    std::uint64_t heldSerial;
    std::size_t missing;
    std::uint64_t missingSerial;
    int linksFollowed;
  };
  Folder current();
  // Goes back to where checkpoint `count` stood (none: the root), when it is
  // still sound; answers whether it did.
  bool resume(std::size_t count);
  // Steps into the folder `name` names in the current one, or notes it as
  // missing; answers the text of a symbolic link found there instead,
  // without stepping.
  std::optional<std::string> step(const std::string& name);
  // Steps to the folder above: one still missing is only forgotten.
  void up();
  // Makes the missing folders where the walk ended, and steps into them.
  void makeMissing();
  // Checkpoints from the part being walked on rely on what lies at `place`.
  void dependOn(LandedPlace& place);
  void stopWhenAsked() const;

  const RootedDirectory& root_;
  LandedPlace& places_;
  std::stop_token stop_;
  // The folders from the root (not held) down to the one reached last.
  std::vector<Held> held_;
  // Folders below the last held one that do not exist: made only once an
  // open that makes folders ends in them, so that ".." after a missing part
  // makes nothing.
  std::vector<Missing> missing_;
  std::uint64_t serials_ = 0;
  // The parts of the last open; checkpoints_[i] is where its first i + 1
  // led.
  std::vector<std::string> opened_;
  std::vector<Checkpoint> checkpoints_;
  // Every place the kept checkpoints rely on, with the count of parts (from
  // 1) at which it was first looked up; in that order.
  std::unordered_map<const LandedPlace*, std::size_t> dependencies_;
  std::vector<const LandedPlace*> dependencyOrder_;
  // How many checkpoints, from the first, rely on no name that changed
  // since.
  std::size_t soundCheckpoints_ = 0;
  // The part being walked, counted from 1, and the links followed so far.
  std::size_t part_ = 0;
  int linksFollowed_ = 0;
  std::size_t longestMade_ = 0;
  std::uint64_t partsWalked_ = 0;
};

}  // namespace mirn::runtime
