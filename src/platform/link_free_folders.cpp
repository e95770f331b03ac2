/*
 * Opens and makes folders one part at a time, each relative to the descriptor of the one above, so
 * that a rename or a link planted meanwhile cannot divert the walk. partsBelow first reduces a
 * path to plain names, openFolderBelow walks them, and unfitEntryReason puts the resulting error
 * number into words. errno carries the reason from openPart to its caller, so nothing may disturb
 * it in between.
 */
#include "platform/link_free_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mirn {

namespace {

// A folder that vanishes right after it was made is made again this often.
constexpr int kMakeAttempts = 3;

constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

UniqueFd openPart(int folderFd, const std::string& part) {
  UniqueFd folder(openAt2(folderFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kNoLinks));
  // O_DIRECTORY answers a link with ENOTDIR; it is named as the link it is.
  struct stat status{};
  // When the entry has vanished by now, fstatat fails and its ENOENT replaces ENOTDIR, which lets
  // the caller make the folder after all.
  if (!folder && errno == ENOTDIR && ::fstatat(folderFd, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
  }
  return folder;
}

}  // namespace

int openAt2(int dirFd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// Works on the text alone and looks at no file system: "/a/./b//../c/" gives a, c. For "../x" the
// result is absent with refuse and x with clamp. An empty path gives an empty list, not an absent
// one.
std::optional<std::vector<std::string>> partsBelow(std::string_view path, AboveTop above) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (above == AboveTop::refuse) {
        return std::nullopt;
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

UniqueFd openFolderBelow(int baseFd, const std::vector<std::string>& parts, bool create) {
  // Opening "." yields a descriptor of its own that can be read even when `baseFd` is O_PATH, and
  // it is the result when `parts` is empty.
  UniqueFd current(openAt2(baseFd, ".", O_RDONLY | O_DIRECTORY, kNoLinks));
  if (!current) fail(errno, "Cannot open the base folder");
  std::string walked = ".";
  for (const std::string& part : parts) {
    walked += "/" + part;
    UniqueFd next = openPart(current.get(), part);
    // mkdirat never follows a link in the last part: a link there gives
    // EEXIST, and the open after it refuses the link.
    for (int attempt = 0; !next && errno == ENOENT && create && attempt < kMakeAttempts; ++attempt) {
      // EEXIST is no failure: someone else may have made the folder first, and the open that
      // follows decides whether the entry will do.
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) fail(errno, "Cannot create " + walked);
      next = openPart(current.get(), part);
    }
    if (!next) fail(errno, "Cannot open folder " + walked);
    current = std::move(next);
  }
  return current;
}

std::optional<std::string> unfitEntryReason(const std::error_code& error) {
  // The numbers below mean errno values only in these two categories; in another one the same
  // number could stand for anything.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return std::nullopt;
  switch (error.value()) {
    case ELOOP:
      return "a symbolic link is in its way";
    case ENOTDIR:
      return "something that is no folder is in its way";
    case EISDIR:
      return "a folder is in its place";
    case ENOENT:
      return "a folder on its way vanished while it was made";
    case EEXIST:
      return "every temporary name was taken";
    default:
      return std::nullopt;
  }
}

}  // namespace mirn
