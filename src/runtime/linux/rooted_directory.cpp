#include "runtime/linux/rooted_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

#include "compose/split_text.h"
#include "platform/errno_error.h"
#include "platform/link_free_folders.h"
#include "runtime/errors.h"

namespace mirn::runtime {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// As the kernel follows at most 40 links in one path.
constexpr int kMaxLinksFollowed = 40;

// One part, opened from the folder above it: a symbolic link fails with
// ELOOP, and nothing leads out of that folder.
constexpr std::uint64_t kOnePart = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;

// "./" and the path of `name` in `folder`, for messages.
std::string pathIn(const LandedPlace& folder, const std::string& name) {
  const auto folderPath = folder.path();
  return "./" + (folderPath.empty() ? name : folderPath + "/" + name);
}

// "./" and `components` joined, for messages.
std::string pathOf(const std::vector<std::string>& components) {
  std::string joined = ".";
  for (const auto& part : components) joined += "/" + part;
  return joined;
}

// The target of the symbolic link `name` in `folderFd`; nothing when it is no
// link.
std::optional<std::string> linkTarget(int folderFd, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const auto length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
  if (length < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Puts the parts of a link's text on `pending`, whose back is walked next.
void pushLinkParts(std::vector<std::string>& pending, std::string_view text) {
  const auto parts = splitDroppingEmpty(text, '/');
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

std::vector<std::string> cleanComponents(std::string_view path) { return *partsBelow(path, AboveTop::clamp); }

LandedPlace::~LandedPlace() {
  // One place at a time: a tree may be thousands of places deep.
  std::vector<std::unique_ptr<LandedPlace>> pending;
  const auto takeChildren = [&pending](LandedPlace& place) {
    for (auto& [name, child] : place.children_) pending.push_back(std::move(child));
    place.children_.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    const auto place = std::move(pending.back());
    pending.pop_back();
    takeChildren(*place);
  }
}

LandedPlace& LandedPlace::child(const std::string& name) {
  if (const auto found = children_.find(name); found != children_.end()) return *found->second;
  auto place = std::make_unique<LandedPlace>();
  place->parent_ = this;
  place->name_ = name;
  place->pathLength_ = pathLength_ + 1 + name.size();
  return *children_.emplace(name, std::move(place)).first->second;
}

const LandedPlace* LandedPlace::find(const std::string& name) const {
  const auto found = children_.find(name);
  return found == children_.end() ? nullptr : found->second.get();
}

std::string LandedPlace::path() const {
  std::vector<const LandedPlace*> chain;
  for (const LandedPlace* place = this; place->parent_ != nullptr; place = place->parent_) chain.push_back(place);
  std::string joined;
  joined.reserve(pathLength_);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!joined.empty()) joined += '/';
    joined += (*it)->name_;
  }
  return joined;
}

RootedDirectory::RootedDirectory(const std::filesystem::path& root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!root_) throwErrno("Cannot open " + root.string());
}

RootedDirectory::RootedDirectory(UniqueFd root) : root_(std::move(root)) {}

FolderWalk::FolderWalk(const RootedDirectory& root, LandedPlace& places, std::stop_token stop)
    : root_(root), places_(places), stop_(std::move(stop)) {}

void FolderWalk::forget() {
  held_.clear();
  missing_.clear();
  opened_.clear();
  checkpoints_.clear();
  dependencies_.clear();
  dependencyOrder_.clear();
  soundCheckpoints_ = 0;
}

void FolderWalk::changed(const LandedPlace& place) {
  // Each folder the walk stood in was itself looked up on the way there: a
  // removed tree that held a name the walk relies on is a name it relies on
  // too, so the name itself is all to look for.
  const auto found = dependencies_.find(&place);
  if (found != dependencies_.end()) soundCheckpoints_ = std::min(soundCheckpoints_, found->second - 1);
}

FolderWalk::Folder FolderWalk::current() {
  if (held_.empty()) return {root_.rootFd(), places_};
  return {held_.back().fd.get(), *held_.back().place};
}

bool FolderWalk::resume(std::size_t count) {
  Checkpoint at{0, 0, 0, 0, 0};
  if (count > 0) {
    if (count > soundCheckpoints_) return false;
    at = checkpoints_[count - 1];
    // Cut back since, and so no longer where the checkpoint stood.
    if (held_.size() < at.held || (at.held > 0 && held_[at.held - 1].serial != at.heldSerial)) return false;
    if (missing_.size() < at.missing || (at.missing > 0 && missing_[at.missing - 1].serial != at.missingSerial)) {
      return false;
    }
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(at.held), held_.end());
  missing_.erase(missing_.begin() + static_cast<std::ptrdiff_t>(at.missing), missing_.end());
  linksFollowed_ = at.linksFollowed;
  checkpoints_.resize(count);
  soundCheckpoints_ = count;
  while (!dependencyOrder_.empty() && dependencies_.at(dependencyOrder_.back()) > count) {
    dependencies_.erase(dependencyOrder_.back());
    dependencyOrder_.pop_back();
  }
  return true;
}

FolderWalk::Folder FolderWalk::open(const std::vector<std::string>& components, bool create) {
  std::size_t shared = 0;
  while (shared < checkpoints_.size() && shared < components.size() && opened_[shared] == components[shared]) ++shared;
  while (!resume(shared)) --shared;
  opened_ = components;

  std::vector<std::string> pending;
  for (part_ = shared + 1; part_ <= components.size(); ++part_) {
    pending.push_back(components[part_ - 1]);
    while (!pending.empty()) {
      std::string part;
      part.swap(pending.back());
      pending.pop_back();
      ++partsWalked_;
      if (part == ".") continue;
      if (part == "..") {
        up();
        continue;
      }
      const auto text = step(part);
      if (!text) continue;
      if (++linksFollowed_ > kMaxLinksFollowed) {
        fail(ELOOP, "Cannot open folder " + pathOf(components) + ": more than " +
                        std::to_string(kMaxLinksFollowed) + " symbolic links on the way");
      }
      stopWhenAsked();
      if (text->starts_with('/')) held_.clear();
      pushLinkParts(pending, *text);
    }
    checkpoints_.push_back({held_.size(), held_.empty() ? 0 : held_.back().serial, missing_.size(),
                            missing_.empty() ? 0 : missing_.back().serial, linksFollowed_});
    soundCheckpoints_ = checkpoints_.size();
  }
  if (!missing_.empty()) {
    if (!create) fail(ENOENT, "Cannot open folder " + pathOf(components));
    part_ = components.size();
    makeMissing();
    checkpoints_.back() = {held_.size(), held_.back().serial, 0, 0, linksFollowed_};
  }
  return current();
}

void FolderWalk::up() {
  if (!missing_.empty()) {
    missing_.pop_back();
    return;
  }
  if (!held_.empty()) held_.pop_back();
}

void FolderWalk::dependOn(LandedPlace& place) {
  if (dependencies_.emplace(&place, part_).second) dependencyOrder_.push_back(&place);
}

std::optional<std::string> FolderWalk::step(const std::string& name) {
  // Nothing lies in a missing folder: no link, no folder. Once a later entry
  // made that folder, a name in it may be made too, and the way changes.
  if (!missing_.empty()) {
    LandedPlace& place = missing_.back().place->child(name);
    dependOn(place);
    missing_.push_back({name, &place, ++serials_});
    return std::nullopt;
  }
  const auto [folderFd, folder] = current();
  LandedPlace& place = folder.child(name);
  dependOn(place);
  UniqueFd next(openAt2(folderFd, name.c_str(), O_PATH | O_DIRECTORY, kOnePart));
  if (next) {
    held_.push_back({std::move(next), &place, ++serials_});
    return std::nullopt;
  }
  const int error = errno;
  if (error == ENOENT) {
    missing_.push_back({name, &place, ++serials_});
    return std::nullopt;
  }
  if (error == ELOOP) {
    if (auto text = linkTarget(folderFd, name)) return text;
  }
  fail(error, "Cannot open folder " + pathIn(folder, name));
}

void FolderWalk::makeMissing() {
  // Taken out first: a failure half way leaves no name noted as missing
  // that now exists.
  const auto names = std::exchange(missing_, {});
  for (const auto& [name, place, serial] : names) {
    stopWhenAsked();
    const auto [folderFd, folder] = current();
    const auto length = folder.pathLength() + 1 + name.size();
    if (length >= PATH_MAX) {
      fail(ENAMETOOLONG, "Cannot create a folder at a path of " + std::to_string(length) + " bytes, longer than " +
                             std::to_string(PATH_MAX - 1) + " bytes: " + pathIn(folder, name).substr(0, 64) + "...");
    }
    if (::mkdirat(folderFd, name.c_str(), 0755) != 0) fail(errno, "Cannot create " + pathIn(folder, name));
    UniqueFd made(openAt2(folderFd, name.c_str(), O_PATH | O_DIRECTORY, kOnePart));
    if (!made) fail(errno, "Cannot open folder " + pathIn(folder, name));
    held_.push_back({std::move(made), place, ++serials_});
    longestMade_ = std::max(longestMade_, length);
  }
}

void FolderWalk::stopWhenAsked() const {
  if (stop_.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
}


}  // namespace mirn::runtime
