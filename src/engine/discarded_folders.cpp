#include "engine/discarded_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/engine_files.h"
#include "platform/folder_listing.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace mirn {

namespace {

void removeAll(const OwnFolder& folder, const Logger& logger, std::stop_token stop) {
  std::size_t removed = 0;
  std::vector<std::string> names;
  try {
    names = namesIn(folder.fd(), folder.path().string());
  } catch (const std::system_error& error) {
    logger.error(error.what());
    return;
  }
  for (const std::string& name : names) {
    if (stop.stop_requested()) return;
    // Held for the removal: another engine process sharing the folder leaves
    // the entry to this one. A link or a file opens as no folder and needs
    // no lock: one unlink removes it.
    const UniqueFd lock(::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    try {
      removeTreeIn(folder.fd(), name, {.stop = stop}, folder.path().string());
    } catch (const std::exception& error) {
      logger.error("Cannot remove the discarded " + folder.pathOf(name).string() + ": " + error.what());
      continue;
    }
    if (!stop.stop_requested()) ++removed;
  }
  if (removed > 0) {
    logger.info("Removed " + std::to_string(removed) + " discarded entries in " + folder.path().string());
  }
}

// What is at `name` in `folder` in place of a folder, for the log; absent
// when nothing is there or a folder itself is.
std::optional<std::string> notAFolder(const OwnFolder& folder, const std::string& name) {
  const std::optional<struct stat> status = folder.status(name);
  if (!status || S_ISDIR(status->st_mode)) return std::nullopt;
  if (S_ISLNK(status->st_mode)) return "a symbolic link";
  if (S_ISREG(status->st_mode)) return "a file";
  return "no folder";
}

// Moves the entry `name` of `from` into `folder` under a new random name; a
// failure is logged, and the entry stays where it was.
void moveInto(const OwnFolder& from, const std::string& name, const OwnFolder& folder, const Logger& logger) {
  // A fresh name: RENAME_NOREPLACE fails rather than lands on what is there.
  const std::string destination = Uuid::random().text();
  if (::renameat2(from.fd(), name.c_str(), folder.fd(), destination.c_str(), RENAME_NOREPLACE) == 0) return;
  const int error = errno;
  logger.error("Cannot move " + from.pathOf(name).string() + " to " + folder.pathOf(destination).string() + ": " +
               std::generic_category().message(error));
}

// The folder `name` in `store`, made (0700) when missing. Anything else in
// its place is moved aside beside it under a fresh name, then into the
// folder made anew, where it is removed (a link without following it) with
// the rest.
OwnFolder openFolder(const OwnFolder& store, const std::string& name, const Logger& logger) {
  const std::optional<std::string> kind = notAFolder(store, name);
  if (!kind) return engine_files::privateFolder(store, name);
  const std::string aside = "." + name + "-" + Uuid::random().text();
  store.rename(name, aside, RENAME_NOREPLACE);
  OwnFolder folder = engine_files::privateFolder(store, name);
  logger.warning(folder.path().string() + " was " + *kind + ", not a folder: moved aside and made anew");
  moveInto(store, aside, folder, logger);
  return folder;
}

}  // namespace

DiscardedFolders::DiscardedFolders(OwnFolder store, const std::string& name, Logger logger)
    : store_(std::move(store)), folder_(openFolder(store_, name, logger)), logger_(std::move(logger)) {}

DiscardedFolders::~DiscardedFolders() = default;

void DiscardedFolders::discard(const OwnFolder& from, const std::string& name) const {
  moveInto(from, name, folder_, logger_);
}

void DiscardedFolders::claimWorkFolder(const std::string& name) const {
  if (const std::optional<std::string> kind = notAFolder(store_, name)) {
    logger_.warning(store_.pathOf(name).string() + " was " + *kind + ", not a folder: moved aside and made anew");
    discard(store_, name);
  }
  const OwnFolder folder = engine_files::privateFolder(store_, name);
  std::size_t moved = 0;
  for (const std::string& entry : namesIn(folder.fd(), folder.path().string())) {
    struct stat status{};
    if (::fstatat(folder.fd(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Held across the move. Non-blocking: whatever was swapped in meanwhile,
    // the open never waits.
    UniqueFd lock;
    if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) {
      lock = UniqueFd(::openat(folder.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    discard(folder, entry);
    ++moved;
  }
  if (moved > 0) {
    logger_.info("Moved " + std::to_string(moved) + " stale entries of " + folder.path().string() +
                 " aside for removal");
  }
}

void DiscardedFolders::startRemoval() {
  removal_ = std::jthread([folder = folder_, logger = logger_](std::stop_token stop) {
    removeAll(folder, logger, std::move(stop));
  });
}

}  // namespace mirn
