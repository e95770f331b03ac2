#include "engine/discarded_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine_files.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime/linux/rooted_directory.h"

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
    names = runtime::namesIn(folderFd.get(), folder.string());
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
      runtime::RootedDirectory::removeTree(folderFd.get(), name, stop);
    } catch (const std::exception& error) {
      logger.error("Cannot remove the discarded " + (folder / name).string() + ": " + error.what());
      continue;
    }
    if (!stop.stop_requested()) ++removed;
  }
  if (removed > 0) logger.info("Removed " + std::to_string(removed) + " discarded entries in " + folder.string());
}

}  // namespace

DiscardedFolders::DiscardedFolders(std::filesystem::path folder, Logger logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {
  engine_files::createPrivateFolder(folder_);
}

DiscardedFolders::~DiscardedFolders() = default;

void DiscardedFolders::discard(const std::filesystem::path& entry) const {
  // A fresh name: RENAME_NOREPLACE fails rather than lands on what is there.
  const auto destination = folder_ / Uuid::random().text();
  if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  logger_.error("Cannot move " + entry.string() + " to " + destination.string() + ": " + std::strerror(errno));
}

void DiscardedFolders::startRemoval() {
  removal_ = std::jthread([folder = folder_, logger = logger_](std::stop_token stop) {
    removeAll(folder, logger, std::move(stop));
  });
}

}  // namespace mirn
