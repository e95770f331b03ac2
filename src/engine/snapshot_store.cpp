#include "engine/snapshot_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/discarded_folders.h"
#include "engine/engine_files.h"
#include "platform/file_contents.h"
#include "platform/folders.h"
#include "platform/uuid.h"
#include "platform/long_jobs.h"
#include "runtime/errors.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/oci_types.h"

namespace mirn {

namespace {

// What can go of an unpack's tree: what cannot (a mount point, an entry the
// system refuses, a link in place of the folder above it) stays for the next
// start's removal of debris.
void removeQuietly(const OwnFolder& folder, const std::string& name) {
  try {
    folder.removeTree(name);
  } catch (const std::exception&) {
  }
}

// Whether snapshots/<key>/snapshot is there. A link or anything but a folder
// at the key, or anything but a regular file at the snapshot, fails naming
// it: the snapshot is attached by whoever asked, and never from elsewhere.
bool hasSnapshot(const OwnFolder& snapshots, const std::string& key) {
  const std::string relative = key + "/snapshot";
  const std::optional<struct stat> status = snapshots.status(relative);
  if (!status) return false;
  if (!S_ISREG(status->st_mode)) throw NotRegularFileError(snapshots.pathOf(relative), status->st_mode);
  return true;
}

// Whether the entry `name` of `parent`, as it is (a link not followed), is
// the folder open as `folder`.
bool holdsFolder(const OwnFolder& parent, const std::string& name, const OwnFolder& folder) {
  struct stat opened{};
  struct stat named{};
  return ::fstat(folder.fd(), &opened) == 0 &&
         ::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Whether the folder open as `folder` has lost its last name: nothing can
// be made in it any more.
bool wasRemoved(const OwnFolder& folder) {
  struct stat status{};
  return ::fstat(folder.fd(), &status) != 0 || status.st_nlink == 0;
}

// A new folder in ingest/, made and opened without following a link, with
// an exclusive flock(2) held on it for the life of its unpack, so that
// another engine process sharing the folder sees it is live. That process,
// starting up, may move the folder aside in the moment between its creation
// and its lock: the folder locked must still be the one at its name, else a
// new one is made. An ingest/ removed since it was opened fails at once
// (every try would fail alike).
std::pair<std::string, OwnFolder> makeLockedFolder(const OwnFolder& ingest) {
  for (;;) {
    std::string name = Uuid::random().text();
    std::optional<OwnFolder> folder;
    try {
      folder = engine_files::privateFolder(ingest, name);
    } catch (const OwnFolderError& error) {
      if (error.code().value() == ENOENT && !wasRemoved(ingest)) continue;
      throw;
    }
    while (::flock(folder->fd(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot lock " + folder->path().string());
    }
    if (holdsFolder(ingest, name, *folder)) return {std::move(name), std::move(*folder)};
  }
}

}  // namespace

std::string snapshotKey(const std::string& digest) { return runtime::parseDigest(digest).hex; }

UniqueFd openSnapshot(const OwnFolder& snapshots, const std::filesystem::path& snapshot) {
  const std::optional<std::vector<std::string>> parts = snapshots.partsOf(snapshot);
  if (!parts || parts->size() != 2 || (*parts)[1] != "snapshot") {
    throw OwnFolderError(EINVAL, snapshot.string() + " is no snapshot in " + snapshots.path().string());
  }
  return snapshots.openFile((*parts)[0] + "/snapshot", O_RDONLY);
}

SnapshotStore::Unpack::Unpack(const asio::any_io_executor& executor)
    : finished(executor, asio::steady_timer::time_point::max()) {}

SnapshotStore::Site SnapshotStore::openSite(const std::optional<std::filesystem::path>& baseDir,
                                            std::shared_ptr<runtime::Unpacker> unpacker) {
  // The base folder may be reached through links; `snapshots/` in it is
  // made from its descriptor, and a link in its place fails the store naming
  // it: nothing is unpacked where it leads. 0700 from the start: the folders
  // hold what images unpack to.
  const OwnFolder base =
      OwnFolder::resolve(baseDir.value_or(applicationSupportDirectory() / "software.quorvantic.Mirn"));
  return Site{.snapshots = engine_files::privateFolder(base, "snapshots"),
              .unpacker = unpacker ? std::move(unpacker) : std::make_shared<runtime::Ext4Unpacker>(kDeviceSize)};
}

SnapshotStore::SnapshotStore(asio::any_io_executor executor, std::optional<std::filesystem::path> baseDir,
                             std::shared_ptr<runtime::Unpacker> unpacker)
    : strand_(asio::make_strand(executor)), site_(openSite(baseDir, std::move(unpacker))) {
  discarded_ = std::make_unique<DiscardedFolders>(site_.snapshots, "discarded", site_.logger);
  // A live unpack, here or in another engine process, holds its folder's
  // lock.
  discarded_->claimWorkFolder("ingest");
  discarded_->startRemoval();
  site_.logger.info("SnapshotStore initialized at: " + site_.snapshots.path().string());
}

SnapshotStore::~SnapshotStore() = default;

// Public operations take their arguments by value: a coroutine outlives the
// caller's temporaries.
asio::awaitable<std::filesystem::path> SnapshotStore::getOrCreateSnapshot(runtime::ImageRecord image,
                                                                          runtime::Platform platform,
                                                                          std::stop_token stop) {
  co_return co_await asio::co_spawn(strand_, getOrCreateOnStrand(std::move(image), std::move(platform), std::move(stop)),
                                    asio::use_awaitable);
}

asio::awaitable<std::filesystem::path> SnapshotStore::getOrCreateOnStrand(runtime::ImageRecord image,
                                                                          runtime::Platform platform,
                                                                          std::stop_token stop) {
  const auto descriptor = image.descriptorFor(platform);
  const auto key = snapshotKey(descriptor.digest);
  if (hasSnapshot(site_.snapshots, key)) {
    site_.logger.debug("Snapshot cache hit for " + image.reference() + ": " + key);
    co_return site_.snapshots.pathOf(key + "/snapshot");
  }
  if (stop.stop_requested()) throw runtime::RuntimeError(runtime::RuntimeErrorCode::internal, runtime::kUnpackStopped);
  std::shared_ptr<Unpack> unpack;
  if (const auto found = inProgressUnpacks_->find(key); found != inProgressUnpacks_->end()) {
    site_.logger.debug("Waiting for in-progress unpack of " + key);
    unpack = found->second;
  } else {
    site_.logger.info("Snapshot cache miss for " + image.reference() + ", unpacking to: " + key);
    unpack = std::make_shared<Unpack>(strand_);
    inProgressUnpacks_->emplace(key, unpack);
    // A task of its own: the callers wait for it, each until its own stop.
    asio::co_spawn(strand_, runUnpack(site_, unpack, inProgressUnpacks_, image, platform, key), asio::detached);
  }
  co_return co_await awaitUnpack(std::move(unpack), key, std::move(stop));
}

asio::awaitable<void> SnapshotStore::runUnpack(Site site, std::shared_ptr<Unpack> unpack,
                                               std::shared_ptr<Unpacks> unpacks, runtime::ImageRecord image,
                                               runtime::Platform platform, std::string key) {
  // A named work object: g++ 12 destroys a temporary argument of a co_await
  // expression twice.
  auto work = [site, image, platform, key](std::stop_token stop) {
    return unpackAndPublish(site, image, platform, key, std::move(stop));
  };
  try {
    unpack->result = co_await runLongJob(std::move(work), unpack->stop.get_token());
  } catch (...) {
    unpack->error = std::current_exception();
  }
  unpack->done = true;
  unpack->finished.cancel();
  // An unpack that every caller left may have a successor under its key.
  if (const auto entry = unpacks->find(key); entry != unpacks->end() && entry->second == unpack) unpacks->erase(entry);
}

asio::awaitable<std::filesystem::path> SnapshotStore::awaitUnpack(std::shared_ptr<Unpack> unpack, std::string key,
                                                                  std::stop_token stop) {
  // Leaving, by a stop or a cancellation: the last caller to leave before
  // the end stops the unpack, and a later request for the key starts anew.
  struct Waiting {
    std::shared_ptr<Unpack> unpack;
    std::shared_ptr<Unpacks> unpacks;
    std::string key;
    ~Waiting() {
      if (--unpack->waiters > 0 || unpack->done) return;
      unpack->stop.request_stop();
      if (const auto entry = unpacks->find(key); entry != unpacks->end() && entry->second == unpack) {
        unpacks->erase(entry);
      }
    }
  };
  ++unpack->waiters;
  const Waiting waiting{unpack, inProgressUnpacks_, key};
  // A stop wakes every waiter (a timer has no way to wake one); the others
  // wait again.
  const std::stop_callback wake(stop, [unpack, strand = strand_] {
    asio::post(strand, [unpack] { unpack->finished.cancel(); });
  });
  while (!unpack->done && !stop.stop_requested()) {
    asio::error_code woken;
    co_await unpack->finished.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  if (!unpack->done) throw runtime::RuntimeError(runtime::RuntimeErrorCode::internal, runtime::kUnpackStopped);
  if (unpack->error) std::rethrow_exception(unpack->error);
  co_return unpack->result;
}

std::filesystem::path SnapshotStore::unpackAndPublish(const Site& site, const runtime::ImageRecord& image,
                                                      const runtime::Platform& platform, const std::string& key,
                                                      std::stop_token stop) {
  // Opened anew for each unpack, and made again when removed since: a link
  // put in its place fails the unpack naming it.
  const OwnFolder ingest = engine_files::privateFolder(site.snapshots, "ingest");
  const auto [name, temporary] = makeLockedFolder(ingest);
  site.logger.debug("Unpacking image " + image.reference() + " to ext4 snapshot...");
  const auto started = std::chrono::steady_clock::now();
  try {
    site.unpacker->unpack(image, platform, temporary, "snapshot", std::move(stop));
  } catch (const std::exception& error) {
    removeQuietly(ingest, name);
    site.logger.error("Failed to unpack image " + image.reference() + ": " + error.what());
    throw;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", elapsed.count());
  site.logger.info("Unpacked image " + image.reference() + " in " + seconds + "s");

  // The folder is published by its name, which must still hold the folder
  // the unpack was made in: a link or another folder put in its place
  // meanwhile would become the key's folder. (One put there in the moment
  // between this check and the rename is refused where the snapshot is
  // used, as any link at a key.)
  if (!holdsFolder(ingest, name, temporary)) {
    const std::optional<struct stat> now = ingest.status(name);
    const bool link = now && S_ISLNK(now->st_mode);
    const OwnFolderError failure(link ? ELOOP : ESTALE,
                                 temporary.path().string() + (link ? " is a symbolic link, not a folder"
                                                                   : " was replaced while the image was unpacked"));
    site.logger.error("Failed to unpack image " + image.reference() + ": " + failure.what());
    throw failure;
  }

  const OwnFolder& snapshots = site.snapshots;
  const auto destination = snapshots.pathOf(key);
  // RENAME_NOREPLACE: plain rename(2) would replace an empty folder silently.
  // A folder without its snapshot file is debris: it goes and the rename is
  // tried again; a folder with the file is another unpack's result and wins.
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(ingest.fd(), name.c_str(), snapshots.fd(), key.c_str(), RENAME_NOREPLACE) == 0) break;
    const int error = errno;
    try {
      if (error == EEXIST && hasSnapshot(snapshots, key)) {
        site.logger.debug("Snapshot already exists (race condition), cleaning up temp dir");
        removeQuietly(ingest, name);
        break;
      }
    } catch (const std::exception& failure) {
      removeQuietly(ingest, name);
      site.logger.error("Failed to unpack image " + image.reference() + ": " + failure.what());
      throw;
    }
    if (error == EEXIST && attempt < 3) {
      removeQuietly(snapshots, key);
      continue;
    }
    removeQuietly(ingest, name);
    const std::system_error failure(error, std::generic_category(), "Cannot move " + temporary.path().string() +
                                                                         " to " + destination.string());
    site.logger.error("Failed to unpack image " + image.reference() + ": " + failure.what());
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
  if (!site_.snapshots.status(key)) co_return;
  auto work = [snapshots = site_.snapshots, key] { snapshots.removeTree(key); };
  co_await runBlocking(std::move(work));
  site_.logger.info("Deleted snapshot: " + key);
}

asio::awaitable<std::vector<std::string>> SnapshotStore::listSnapshots() {
  co_return co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        for (const std::string& name : site_.snapshots.names().value_or(std::vector<std::string>{})) {
          if (name == "ingest") continue;
          // A link or a file in place of a key's folder holds no snapshot.
          try {
            if (hasSnapshot(site_.snapshots, name)) keys.push_back(name);
          } catch (const std::system_error&) {
          }
        }
        co_return keys;
      },
      asio::use_awaitable);
}

}  // namespace mirn
