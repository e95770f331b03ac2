#include "runtime/linux/rooted_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/link_free_folders.h"

namespace mirn::runtime {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// openat2(2) with RESOLVE_IN_ROOT: "/" and ".." never leave `rootFd`, and
// symbolic links resolve as if `rootFd` were the root.
int openInRoot(int rootFd, const std::string& path, std::uint64_t flags) {
  return openAt2(rootFd, path.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
}

// As the kernel follows at most 40 links in one path.
constexpr int kMaxLinksFollowed = 40;

// One part, opened from the folder above it: a symbolic link fails with
// ELOOP, and nothing leads out of that folder.
constexpr std::uint64_t kOnePart = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;

// "./" and the path of `name` in `folder`, as the kernel resolves it inside
// the root.
std::string pathIn(const LandedPlace& folder, const std::string& name) {
  const auto folderPath = folder.path();
  return "./" + (folderPath.empty() ? name : folderPath + "/" + name);
}

// The path the kernel gives an open descriptor.
std::string pathOfDescriptor(int fd) {
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code error;
  auto path = std::filesystem::read_symlink(link, error);
  if (error) {
    errno = error.value();
    fail("Cannot name " + link);
  }
  return path.string();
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
  if (!root_) fail("Cannot open " + root.string());
  rootPath_ = pathOfDescriptor(root_.get());
}

UniqueFd RootedDirectory::openDirectory(const std::vector<std::string>& components, bool create) const {
  return openDirectory(components, create, 0);
}

UniqueFd RootedDirectory::openDirectory(const std::vector<std::string>& components, bool create,
                                        int linksFollowed) const {
  LandedPlace places;
  FolderWalk walk(*this, places, linksFollowed);
  UniqueFd folder(::fcntl(walk.open(components, create).fd, F_DUPFD_CLOEXEC, 0));
  if (!folder) fail("Cannot hold folder ./" + places.path());
  return folder;
}

std::vector<std::string> RootedDirectory::componentsOf(int folderFd) const {
  const auto path = pathOfDescriptor(folderFd);
  if (path == rootPath_) return {};
  if (!path.starts_with(rootPath_ + "/")) {
    errno = EXDEV;
    fail("Folder " + path + " is not below " + rootPath_);
  }
  return cleanComponents(std::string_view(path).substr(rootPath_.size() + 1));
}

FolderWalk::FolderWalk(const RootedDirectory& root, LandedPlace& places, int linksFollowed)
    : root_(root), places_(places), linksFollowed_(linksFollowed) {}

FolderWalk::Folder FolderWalk::open(const std::vector<std::string>& components, bool create) {
  std::size_t shared = 0;
  while (shared < held_.size() && shared < components.size() && held_[shared].name == components[shared]) ++shared;
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(shared), held_.end());
  for (std::size_t i = shared; i < components.size(); ++i) held_.push_back(openPart(components[i], create));
  if (held_.empty()) return {root_.rootFd(), places_};
  return {held_.back().fd.get(), *held_.back().place};
}

FolderWalk::Held FolderWalk::openPart(const std::string& name, bool create) {
  const int folderFd = held_.empty() ? root_.rootFd() : held_.back().fd.get();
  LandedPlace& folder = held_.empty() ? places_ : *held_.back().place;
  UniqueFd next(openAt2(folderFd, name.c_str(), O_PATH | O_DIRECTORY, kOnePart));
  if (!next && errno == ENOENT && create) {
    if (::mkdirat(folderFd, name.c_str(), 0755) != 0) fail(errno, "Cannot create " + pathIn(folder, name));
    next = UniqueFd(openAt2(folderFd, name.c_str(), O_PATH | O_DIRECTORY, kOnePart));
  }
  if (next) return {name, std::move(next), &folder.child(name)};
  const int error = errno;
  if (error == ELOOP) return followLink(folderFd, folder, name, create);
  fail(error, "Cannot open folder " + pathIn(folder, name));
}

FolderWalk::Held FolderWalk::followLink(int folderFd, LandedPlace& folder, const std::string& name, bool create) {
  // The kernel resolves the link's whole path inside the root, and bounds the
  // links it follows on the way.
  const auto linkPath = pathIn(folder, name);
  UniqueFd target(openInRoot(root_.rootFd(), linkPath, O_PATH | O_DIRECTORY));
  if (!target && errno == ENOENT && create) {
    // A link to a folder not made yet: make its target, inside the root.
    const auto text = linkTarget(folderFd, name);
    if (!text) fail(ENOENT, "Cannot open folder " + linkPath);
    if (linksFollowed_ >= kMaxLinksFollowed) fail(ELOOP, "Cannot open folder " + linkPath);
    target = root_.openDirectory(cleanComponents((text->starts_with('/') ? "" : folder.path()) + "/" + *text), true,
                                 linksFollowed_ + 1);
  }
  if (!target) fail(errno, "Cannot open folder " + linkPath);
  LandedPlace* place = nullptr;
  try {
    place = &placeOf(target.get());
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "Cannot name the folder " + linkPath + " leads to");
  }
  return {name, std::move(target), place};
}

LandedPlace& FolderWalk::placeOf(int fd) {
  LandedPlace* place = &places_;
  for (const auto& part : root_.componentsOf(fd)) place = &place->child(part);
  return *place;
}

void RootedDirectory::removeTree(int parentFd, const std::string& name, std::stop_token stop) {
  struct stat status{};
  if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail("Cannot inspect " + name);
  }
  if (S_ISDIR(status.st_mode)) {
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("Cannot open " + name);
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      ::close(fd);
      fail("Cannot list " + name);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(raw, ::closedir);
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(directory.get())) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    for (const auto& child : children) {
      if (stop.stop_requested()) return;
      removeTree(::dirfd(directory.get()), child, stop);
    }
    if (stop.stop_requested()) return;
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("Cannot remove " + name);
  } else if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    fail("Cannot remove " + name);
  }
}

}  // namespace mirn::runtime
