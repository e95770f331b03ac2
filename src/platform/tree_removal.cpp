// The tree removal: a loop over the folders of one path, never a
// call per level, so that a chain of any depth costs the stack of one level
// and the descriptors of two; each folder's pending names wait on the heap.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folder_listing.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

// What a folder or entry is, as far as the removal cares: which file system
// and mount it lies on, and which file it is.
struct Place {
  dev_t device = 0;
  ino_t inode = 0;
  // Zero when the kernel does not tell mounts apart; the device still does
  // for every file system but a bind mount of the same one.
  std::uint64_t mount = 0;
  bool folder = false;

  bool sameFile(const Place& other) const { return device == other.device && inode == other.inode; }
  // Whether `inner`, found in this folder, is a mount point: it lies on
  // another file system or another mount of this one.
  bool mountedOn(const Place& inner) const { return inner.device != device || inner.mount != mount; }
};

// `name` in `folderFd`, not followed; "" for the folder itself. Nothing (and
// errno set) when it cannot be looked at.
std::optional<Place> placeOf(int folderFd, const std::string& name) {
  struct statx status{};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(folderFd, name.c_str(), flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &status) != 0) return std::nullopt;
  return Place{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
               (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0, S_ISDIR(status.stx_mode)};
}

// The folder `name` in `folderFd` when it is still the file `expected`.
UniqueFd openFolder(int folderFd, const std::string& name, const Place& expected) {
  UniqueFd folder(::openat(folderFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return folder;
  const auto opened = placeOf(folder.get(), "");
  if (!opened || !opened->sameFile(expected)) {
    errno = ESTALE;
    return UniqueFd();
  }
  return folder;
}

// What stays: the first entry with its cause, and how many in all. Each is
// counted once; the folders above it, which cannot go while it stays, are
// not.
class Remains {
 public:
  void add(std::string path, int error, std::string why = {}) {
    if (count_++ > 0) return;
    path_ = std::move(path);
    error_ = error;
    why_ = std::move(why);
  }
  void throwIfAny() const {
    if (count_ == 0) return;
    std::string text = "Cannot remove " + path_ + why_;
    if (count_ > 1) text += " (and " + std::to_string(count_ - 1) + " more entries stay)";
    throw std::system_error(error_, std::generic_category(), text);
  }

 private:
  std::size_t count_ = 0;
  std::string path_;
  int error_ = 0;
  std::string why_;
};

class TreeRemoval {
 public:
  // `shownAs`: the parent's path in messages, none for paths from it.
  TreeRemoval(int parentFd, std::stop_token stop, std::string shownAs = {}, std::string last = {})
      : parentFd_(parentFd),
        stop_(std::move(stop)),
        shownAs_(shownAs.empty() || shownAs.ends_with('/') ? std::move(shownAs) : shownAs + "/"),
        last_(std::move(last)) {}

  void remove(const std::string& name) {
    const auto parent = placeOf(parentFd_, "");
    if (!parent) throw std::system_error(errno, std::generic_category(), "Cannot inspect the folder of " + pathOf(name));
    const auto top = placeOf(parentFd_, name);
    if (!top) {
      if (errno != ENOENT) remains_.add(pathOf(name), errno);
    } else if (parent->mountedOn(*top)) {
      remains_.add(pathOf(name), EBUSY, ", a mount point, left alone with what it holds");
    } else if (!top->folder) {
      if (::unlinkat(parentFd_, name.c_str(), 0) != 0 && errno != ENOENT) remains_.add(pathOf(name), errno);
    } else {
      removeFolder(name, *top);
    }
    if (!stop_.stop_requested()) remains_.throwIfAny();
  }

 private:
  struct Level {
    std::string name;  // in the folder above
    Place place;
    std::vector<std::string> names;
    std::size_t next = 0;
    // Something in it stays, so it stays too.
    bool keeps = false;
  };

  void removeFolder(const std::string& name, const Place& top) {
    UniqueFd current = openFolder(parentFd_, name, top);
    if (!current) return keep(name, errno);
    if (!enter(current, name, top)) return;
    while (!levels_.empty()) {
      if (stop_.stop_requested()) return;
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        const std::string child = level.names[level.next++];
        // The top folder's last entry stays with what else stays there,
        // also with what was made there since the folder was listed.
        if (levels_.size() == 1 && child == last_ && (level.keeps || keepsNewcomers(current, level))) continue;
        removeEntry(current, child);
        continue;
      }
      const Level done = std::move(levels_.back());
      levels_.pop_back();
      if (levels_.empty()) {
        if (!done.keeps && ::unlinkat(parentFd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          remains_.add(pathOf(name), errno);
        }
        return;
      }
      // Back up through "..", which must still be the folder left: a tree
      // moved meanwhile is not followed anywhere else.
      UniqueFd above(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      const auto abovePlace = above ? placeOf(above.get(), "") : std::nullopt;
      if (!abovePlace || !abovePlace->sameFile(levels_.back().place)) {
        throw std::system_error(ESTALE, std::generic_category(),
                                "Cannot remove " + pathOf(done.name) + ": its folder moved during the removal");
      }
      current = std::move(above);
      if (done.keeps) {
        levels_.back().keeps = true;
      } else if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        keep(done.name, errno);
      }
    }
  }

  // One entry of the current folder: removed, entered when it is a folder,
  // or kept (a mount point, or what the system refuses).
  void removeEntry(UniqueFd& current, const std::string& child) {
    const auto place = placeOf(current.get(), child);
    if (!place) {
      if (errno != ENOENT) keep(child, errno);
      return;
    }
    if (levels_.back().place.mountedOn(*place)) {
      levels_.back().keeps = true;
      remains_.add(pathOf(child), EBUSY, ", a mount point, left alone with what it holds");
      return;
    }
    if (!place->folder) {
      if (::unlinkat(current.get(), child.c_str(), 0) != 0 && errno != ENOENT) keep(child, errno);
      return;
    }
    UniqueFd folder = openFolder(current.get(), child, *place);
    if (!folder) return keep(child, errno);
    if (enter(folder, child, *place)) current = std::move(folder);
  }

  // Lists `folder` and makes it the current level; false (kept) when it
  // cannot be listed.
  bool enter(const UniqueFd& folder, const std::string& name, const Place& place) {
    std::vector<std::string> names;
    try {
      names = namesIn(folder.get(), name);
    } catch (const std::system_error& error) {
      keep(name, error.code().value());
      return false;
    }
    if (levels_.empty()) {
      // The top folder's last entry comes after all others.
      const auto last = std::ranges::find(names, last_);
      if (!last_.empty() && last != names.end()) std::rotate(last, last + 1, names.end());
    }
    levels_.push_back({name, place, std::move(names)});
    return true;
  }

  // Whether the top folder, listed again before its last entry goes, holds
  // anything else: an entry made during the removal stays, and so does the
  // last one with it.
  bool keepsNewcomers(const UniqueFd& top, Level& level) {
    std::vector<std::string> names;
    try {
      names = namesIn(top.get(), pathOf(""));
    } catch (const std::system_error& error) {
      level.keeps = true;
      remains_.add(pathOf(""), error.code().value());
      return true;
    }
    for (const std::string& name : names) {
      if (name == last_) continue;
      level.keeps = true;
      remains_.add(pathOf(name), ENOTEMPTY, ", made during the removal");
    }
    return level.keeps;
  }

  // `name` in the current folder stays, and so does every folder above it.
  void keep(const std::string& name, int error) {
    remains_.add(pathOf(name), error);
    if (!levels_.empty()) levels_.back().keeps = true;
  }

  // The path of `name` in the current folder as messages show it.
  std::string pathOf(const std::string& name) const {
    std::string path = shownAs_;
    for (const Level& level : levels_) path += level.name + "/";
    return path + name;
  }

  const int parentFd_;
  const std::stop_token stop_;
  const std::string shownAs_;
  const std::string last_;
  std::vector<Level> levels_;
  Remains remains_;
};

}  // namespace

void removeTreeIn(int parentFd, const std::string& name, const TreeRemovalOptions& options,
                  const std::string& shownAs) {
  TreeRemoval(parentFd, options.stop, shownAs, options.last).remove(name);
}

void removeTreeAt(const std::filesystem::path& path, const TreeRemovalOptions& options) {
  std::filesystem::path whole = path.lexically_normal();
  if (!whole.has_filename()) whole = whole.parent_path();
  const std::string name = whole.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw std::system_error(EINVAL, std::generic_category(), "Cannot remove " + path.string() + " as a tree");
  }
  const std::filesystem::path folder = whole.has_parent_path() ? whole.parent_path() : ".";
  const UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), "Cannot open " + folder.string());
  }
  TreeRemoval(parent.get(), options.stop, folder.string(), options.last).remove(name);
}

}  // namespace mirn
