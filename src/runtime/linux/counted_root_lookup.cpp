#include "runtime/linux/counted_root_lookup.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/link_free_folders.h"
#include "platform/unique_fd.h"

namespace mirn::runtime {
namespace {

// The kernel's bound on the links one path may lead through (MAXSYMLINKS).
constexpr int kMaxLinksInAPath = 40;

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identityOf(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FolderIdentity{status.st_dev, status.st_ino};
}

// Puts the parts of `path` on top of `parts`, which holds the parts still to
// walk with the next one last. A path ending in "/" names a folder: its last
// part is then ".", which no file is.
void pushParts(std::vector<std::string>& parts, std::string_view path) {
  if (path.ends_with('/')) parts.emplace_back(".");
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) parts.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

}  // namespace

CountedRootLookup::CountedRootLookup(int rootFd, std::uint64_t maxSteps) : rootFd_(rootFd), maxSteps_(maxSteps) {}

CountedRootLookup::Outcome CountedRootLookup::findExecutable(std::string_view path) {
  const auto rootIdentity = identityOf(rootFd_);
  if (!rootIdentity) return Outcome::notExecutable;
  std::vector<std::string> parts;
  pushParts(parts, path);
  // The folder reached (the root while `held` is empty) and the identities of
  // the folders above it: ".." steps to the folder actually above, which must
  // be the one the walk came through, so it never leaves the root.
  UniqueFd held;
  FolderIdentity current = *rootIdentity;
  std::vector<FolderIdentity> above;
  const auto folder = [&] { return held ? held.get() : rootFd_; };
  int links = 0;
  while (!parts.empty()) {
    if (++steps_ > maxSteps_) return Outcome::pastBound;
    const std::string part = std::move(parts.back());
    parts.pop_back();
    const bool last = parts.empty();
    if (part == "." || part == "..") {
      if (part == ".." && !above.empty()) {
        UniqueFd parent(openAt2(folder(), "..", O_PATH | O_DIRECTORY, 0));
        if (!parent || identityOf(parent.get()) != above.back()) return Outcome::notExecutable;
        current = above.back();
        above.pop_back();
        held = above.empty() ? UniqueFd() : std::move(parent);
      }
      if (last) return Outcome::notExecutable;  // a folder
      continue;
    }
    if (last) {
      // O_PATH opens nothing: a FIFO, socket or device node found here is no
      // executable and never blocks the test.
      const UniqueFd entry(openAt2(folder(), part.c_str(), O_PATH | O_NOFOLLOW, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
      struct stat status{};
      if (!entry || ::fstat(entry.get(), &status) != 0) return Outcome::notExecutable;
      if (!S_ISLNK(status.st_mode)) {
        return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0 ? Outcome::executable : Outcome::notExecutable;
      }
    } else {
      // Folders are opened as a reader lists them, so the host's watchers
      // (a permission event, say) see the walk as any other reader's;
      // O_DIRECTORY refuses anything else before it is opened.
      UniqueFd next(openAt2(folder(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
      // A link is refused with ELOOP or ENOTDIR: its text is read below.
      if (!next && errno != ELOOP && errno != ENOTDIR) return Outcome::notExecutable;
      if (next) {
        const auto identity = identityOf(next.get());
        if (!identity) return Outcome::notExecutable;
        above.push_back(current);
        current = *identity;
        held = std::move(next);
        continue;
      }
    }
    // A link: its text takes its place, from the root when absolute.
    if (++links > kMaxLinksInAPath) return Outcome::notExecutable;
    if (++steps_ > maxSteps_) return Outcome::pastBound;
    std::array<char, PATH_MAX> text;
    // Fails with EINVAL where the part is no link.
    const ssize_t length = ::readlinkat(folder(), part.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return Outcome::notExecutable;
    const std::string_view target(text.data(), static_cast<std::size_t>(length));
    if (target.starts_with('/')) {
      held.reset();
      current = *rootIdentity;
      above.clear();
    }
    pushParts(parts, target);
  }
  return Outcome::notExecutable;  // the path named the root
}

}  // namespace mirn::runtime
