#include "runtime/linux/rooted_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string path = ".";
  for (std::size_t i = 0; i < count; ++i) path += "/" + components[i];
  return path;
}

}  // namespace

std::vector<std::string> cleanComponents(std::string_view path) { return *partsBelow(path, AboveTop::clamp); }

RootedDirectory::RootedDirectory(const std::filesystem::path& root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!root_) fail("Cannot open " + root.string());
}

UniqueFd RootedDirectory::openDirectory(const std::vector<std::string>& components, bool create) const {
  UniqueFd current(openInRoot(root_.get(), ".", O_PATH | O_DIRECTORY));
  if (!current) fail("Cannot open the root folder");
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Resolve the whole prefix from the root each time, so that a symbolic
    // link among the parts resolves inside the root too.
    const auto prefix = joined(components, i + 1);
    UniqueFd next(openInRoot(root_.get(), prefix, O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), components[i].c_str(), 0755) != 0 && errno != EEXIST) fail("Cannot create " + prefix);
      next = UniqueFd(openInRoot(root_.get(), prefix, O_PATH | O_DIRECTORY));
    }
    if (!next) fail("Cannot open folder " + prefix);
    current = std::move(next);
  }
  return current;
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
