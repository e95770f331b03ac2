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

// openat2(2) with RESOLVE_IN_ROOT: "/" and ".." never leave `rootFd`, and
// symbolic links resolve as if `rootFd` were the root.
int openInRoot(int rootFd, const std::string& path, std::uint64_t flags) {
  return openAt2(rootFd, path.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
}

// As the kernel follows at most 40 links in one path.
constexpr int kMaxLinksFollowed = 40;

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string path = ".";
  for (std::size_t i = 0; i < count; ++i) path += "/" + components[i];
  return path;
}

std::string joined(const std::vector<std::string>& components) { return joined(components, components.size()); }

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
  UniqueFd current(openInRoot(root_.get(), ".", O_PATH | O_DIRECTORY));
  if (!current) fail("Cannot open the root folder");
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Resolve the whole prefix from the root each time, so that a symbolic
    // link among the parts resolves inside the root too.
    const auto prefix = joined(components, i + 1);
    UniqueFd next(openInRoot(root_.get(), prefix, O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), components[i].c_str(), 0755) == 0) {
        next = UniqueFd(openInRoot(root_.get(), prefix, O_PATH | O_DIRECTORY));
      } else if (errno != EEXIST) {
        fail("Cannot create " + prefix);
      } else if (const auto target = linkTarget(current.get(), components[i])) {
        // A link to a folder not made yet: make its target, inside the root,
        // and go on from there.
        if (linksFollowed >= kMaxLinksFollowed) {
          errno = ELOOP;
          fail("Cannot open folder " + prefix);
        }
        auto resolved = cleanComponents((target->starts_with('/') ? "" : joined(componentsOf(current.get()))) + "/" + *target);
        resolved.insert(resolved.end(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1, components.end());
        return openDirectory(resolved, create, linksFollowed + 1);
      } else {
        errno = ENOENT;
      }
    }
    if (!next) fail("Cannot open folder " + prefix);
    current = std::move(next);
  }
  return current;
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

void RootedDirectory::removeTree(int parentFd, const std::string& name) {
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
    for (const auto& child : children) removeTree(::dirfd(directory.get()), child);
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("Cannot remove " + name);
  } else if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    fail("Cannot remove " + name);
  }
}

}  // namespace mirn::runtime
