#include "engine/discarded_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine_files.h"
#include "platform/folder_listing.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace mirn {

namespace {

void removeAll(const std::filesystem::path& folder, const Logger& logger, std::stop_token stop) {
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) {
    logger.error("Cannot open " + folder.string() + ": " + std::strerror(errno));
    return;
  }
  std::size_t removed = 0;
  std::vector<std::string> names;
  try {
    names = namesIn(folderFd.get(), folder.string());
  } catch (const std::system_error& error) {
    logger.error(error.what());
    return;
  }
  for (const std::string& name : names) {
    if (stop.stop_requested()) return;
    // Held for the removal: another engine process sharing the folder leaves
    // the entry to this one. A link or a file opens as no folder and needs
    // no lock: one unlink removes it.
    const UniqueFd lock(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    try {
      removeTreeIn(folderFd.get(), name, {.stop = stop});
    } catch (const std::exception& error) {
      logger.error("Cannot remove the discarded " + (folder / name).string() + ": " + error.what());
      continue;
    }
    if (!stop.stop_requested()) ++removed;
  }
  if (removed > 0) logger.info("Removed " + std::to_string(removed) + " discarded entries in " + folder.string());
}

// Whether a folder itself is at `path`, not a link to one.
bool isFolderItself(const std::filesystem::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What is at `path` in place of a folder, for the log.
std::string kindAt(const std::filesystem::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return "gone";
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISREG(status.st_mode)) return "a file";
  return "no folder";
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Makes the folder `path` (0700), or keeps the folder that is there; a link
// to a folder does not do.
void makeFolderItself(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && isFolderItself(path))) return;
  fail("Cannot create folder", path);
}

}  // namespace

DiscardedFolders::DiscardedFolders(std::filesystem::path folder, Logger logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {
  std::filesystem::create_directories(folder_.parent_path());
  if (!engine_files::somethingAt(folder_) || isFolderItself(folder_)) {
    makeFolderItself(folder_);
    return;
  }
  // Moved aside beside it under a fresh name, then into the folder made anew,
  // where it is removed (a link without following it) with the rest.
  const std::string kind = kindAt(folder_);
  const auto aside = folder_.parent_path() / ("." + folder_.filename().string() + "-" + Uuid::random().text());
  if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    fail("Cannot move aside", folder_);
  }
  makeFolderItself(folder_);
  logger_.warning(folder_.string() + " was " + kind + ", not a folder: moved aside and made anew");
  discard(aside);
}

DiscardedFolders::~DiscardedFolders() = default;

void DiscardedFolders::discard(const std::filesystem::path& entry) const {
  // A fresh name: RENAME_NOREPLACE fails rather than lands on what is there.
  const auto destination = folder_ / Uuid::random().text();
  if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  logger_.error("Cannot move " + entry.string() + " to " + destination.string() + ": " + std::strerror(errno));
}

void DiscardedFolders::claimWorkFolder(const std::filesystem::path& folder) const {
  if (engine_files::somethingAt(folder) && !isFolderItself(folder)) {
    logger_.warning(folder.string() + " was " + kindAt(folder) + ", not a folder: moved aside and made anew");
    discard(folder);
  }
  makeFolderItself(folder);
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) fail("Cannot open", folder);
  std::size_t moved = 0;
  for (const std::string& name : namesIn(folderFd.get(), folder.string())) {
    struct stat status{};
    if (::fstatat(folderFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Held across the move. Non-blocking: whatever was swapped in meanwhile,
    // the open never waits.
    UniqueFd lock;
    if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) {
      lock = UniqueFd(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    discard(folder / name);
    ++moved;
  }
  if (moved > 0) {
    logger_.info("Moved " + std::to_string(moved) + " stale entries of " + folder.string() + " aside for removal");
  }
}

void DiscardedFolders::startRemoval() {
  removal_ = std::jthread([folder = folder_, logger = logger_](std::stop_token stop) {
    removeAll(folder, logger, std::move(stop));
  });
}

}  // namespace mirn
