#include "engine/snapshot_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "engine/engine_files.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/worker_pool.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/oci_types.h"

namespace mirn {

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// An exclusive flock(2) on an ingest folder for the life of its unpack, so
// that another engine process sharing the folder sees it is live.
UniqueFd lockFolder(const std::filesystem::path& folder, bool wait) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

}  // namespace

std::string snapshotKey(const std::string& digest) { return runtime::parseDigest(digest).hex; }

SnapshotStore::Unpack::Unpack(const asio::any_io_executor& executor)
    : finished(executor, asio::steady_timer::time_point::max()) {}

SnapshotStore::SnapshotStore(asio::any_io_executor executor, std::optional<std::filesystem::path> baseDir,
                             std::shared_ptr<runtime::Unpacker> unpacker)
    : strand_(asio::make_strand(executor)),
      snapshotsDir_(baseDir.value_or(applicationSupportDirectory() / "software.quorvantic.Mirn") / "snapshots"),
      ingestDir_(snapshotsDir_ / "ingest"),
      unpacker_(unpacker ? std::move(unpacker) : std::make_shared<runtime::Ext4Unpacker>(kDeviceSize)),
      logger_("software.quorvantic.Mirn", "SnapshotStore") {
  // 0700 from the start: the folders hold what images unpack to.
  engine_files::createPrivateFolder(snapshotsDir_);
  engine_files::createPrivateFolder(ingestDir_);
  removeStaleIngest();
  logger_.info("SnapshotStore initialized at: " + snapshotsDir_.string());
}

void SnapshotStore::removeStaleIngest() const {
  for (const auto& entry : std::filesystem::directory_iterator(ingestDir_)) {
    // A live unpack, here or in another engine process, holds its lock.
    const auto lock = lockFolder(entry.path(), false);
    if (lock || entry.is_symlink() || !entry.is_directory()) removeQuietly(entry.path());
  }
}

// Public operations take their arguments by value: a coroutine outlives the
// caller's temporaries.
asio::awaitable<std::filesystem::path> SnapshotStore::getOrCreateSnapshot(runtime::ImageRecord image,
                                                                          runtime::Platform platform) {
  co_return co_await asio::co_spawn(strand_, getOrCreateOnStrand(std::move(image), std::move(platform)),
                                    asio::use_awaitable);
}

asio::awaitable<std::filesystem::path> SnapshotStore::getOrCreateOnStrand(runtime::ImageRecord image,
                                                                          runtime::Platform platform) {
  const auto descriptor = image.descriptorFor(platform);
  const auto key = snapshotKey(descriptor.digest);
  const auto snapshotFile = snapshotsDir_ / key / "snapshot";
  if (std::filesystem::exists(snapshotFile)) {
    logger_.debug("Snapshot cache hit for " + image.reference() + ": " + key);
    co_return snapshotFile;
  }
  if (const auto found = inProgressUnpacks_.find(key); found != inProgressUnpacks_.end()) {
    logger_.debug("Waiting for in-progress unpack of " + key);
    const auto unpack = found->second;
    // The creator cancels the timer when the unpack ends; that wakes us.
    asio::error_code ended;
    if (!unpack->done) co_await unpack->finished.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    if (unpack->error) std::rethrow_exception(unpack->error);
    co_return unpack->result;
  }

  logger_.info("Snapshot cache miss for " + image.reference() + ", unpacking to: " + key);
  const auto unpack = std::make_shared<Unpack>(strand_);
  inProgressUnpacks_[key] = unpack;
  // A named work object: g++ 12 destroys a temporary argument of a co_await
  // expression twice.
  auto work = [this, image, platform, key] { return unpackAndPublish(image, platform, key); };
  try {
    unpack->result = co_await runBlocking(std::move(work));
  } catch (...) {
    unpack->error = std::current_exception();
  }
  unpack->done = true;
  unpack->finished.cancel();
  inProgressUnpacks_.erase(key);
  if (unpack->error) std::rethrow_exception(unpack->error);
  co_return unpack->result;
}

std::filesystem::path SnapshotStore::unpackAndPublish(const runtime::ImageRecord& image,
                                                      const runtime::Platform& platform, const std::string& key) const {
  std::filesystem::path temporary;
  UniqueFd lock;
  // Another engine process starting up may remove a folder in the moment
  // between its creation and its lock; a removed folder has no links left.
  for (;;) {
    temporary = ingestDir_ / Uuid::random().text();
    engine_files::createPrivateFolder(temporary);
    lock = lockFolder(temporary, true);
    if (!lock) throw std::system_error(errno, std::generic_category(), "Cannot lock " + temporary.string());
    struct stat status{};
    if (::fstat(lock.get(), &status) == 0 && status.st_nlink > 0) break;
  }
  const auto temporaryFile = temporary / "snapshot";
  logger_.debug("Unpacking image " + image.reference() + " to ext4 snapshot...");
  const auto started = std::chrono::steady_clock::now();
  try {
    unpacker_->unpack(image, platform, temporaryFile);
  } catch (const std::exception& error) {
    removeQuietly(temporary);
    logger_.error("Failed to unpack image " + image.reference() + ": " + error.what());
    throw;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", elapsed.count());
  logger_.info("Unpacked image " + image.reference() + " in " + seconds + "s");

  const auto destination = snapshotsDir_ / key;
  // RENAME_NOREPLACE: plain rename(2) would replace an empty folder silently.
  // A folder without its snapshot file is debris: it goes and the rename is
  // tried again; a folder with the file is another unpack's result and wins.
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) break;
    const int error = errno;
    if (error == EEXIST && std::filesystem::exists(destination / "snapshot")) {
      logger_.debug("Snapshot already exists (race condition), cleaning up temp dir");
      removeQuietly(temporary);
      break;
    }
    if (error == EEXIST && attempt < 3) {
      removeQuietly(destination);
      continue;
    }
    removeQuietly(temporary);
    const std::system_error failure(error, std::generic_category(), "Cannot move " + temporary.string() + " to " +
                                                                         destination.string());
    logger_.error("Failed to unpack image " + image.reference() + ": " + failure.what());
    throw failure;
  }
  return destination / "snapshot";
}

asio::awaitable<void> SnapshotStore::deleteSnapshot(std::string key) {
  co_await asio::co_spawn(strand_, deleteOnStrand(std::move(key)), asio::use_awaitable);
}

asio::awaitable<void> SnapshotStore::deleteOnStrand(std::string key) {
  // The key check of every snapshot folder: a name that would reach
  // elsewhere (or the ingest folder) fails and removes nothing.
  snapshotKey("sha256:" + key);
  const auto folder = snapshotsDir_ / key;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder))) co_return;
  auto work = [folder] { std::filesystem::remove_all(folder); };
  co_await runBlocking(std::move(work));
  logger_.info("Deleted snapshot: " + key);
}

asio::awaitable<std::vector<std::string>> SnapshotStore::listSnapshots() {
  co_return co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        if (!std::filesystem::exists(snapshotsDir_)) co_return keys;
        for (const auto& entry : std::filesystem::directory_iterator(snapshotsDir_)) {
          const auto name = entry.path().filename().string();
          if (name != "ingest" && std::filesystem::exists(entry.path() / "snapshot")) keys.push_back(name);
        }
        co_return keys;
      },
      asio::use_awaitable);
}

}  // namespace mirn
