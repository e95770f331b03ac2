// One ext4 root filesystem per image manifest, unpacked once and shared by
// every container of that image. Snapshots live in
// snapshots/<hex digits of the manifest's SHA-256 digest>/snapshot under the base
// folder; unpacks in progress in snapshots/ingest/<UUID>/, each published by
// one rename; what unpacks of earlier engines left is moved to
// snapshots/discarded/ at once and removed there in the background. An
// actor: its operations run on its own strand, unpacks as long jobs (never
// on the worker pool that serves calls; queued beyond the long jobs' threads),
// and concurrent requests for one key share one unpack. A caller whose stop
// is requested stops waiting at once; the unpack goes on for the others and
// is stopped only when no caller waits for it any more.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "runtime/image.h"

namespace mirn {

class DiscardedFolders;

class SnapshotStore {
 public:
  // The smallest filesystem the unpacker makes: 512 GiB, sparse.
  static constexpr std::uint64_t kDeviceSize = 512ull * 1024 * 1024 * 1024;

  // Creates snapshots/ and snapshots/ingest/ under `baseDir` (by default
  // software.quorvantic.Mirn in the application support folder, whatever the
  // data root) and moves the ingest entries of unpacks that no process holds
  // any more into snapshots/discarded/, whose entries (this start's and those
  // of earlier ones) are then removed on a thread of their own: however much
  // earlier engines left, the store opens at once. `unpacker` defaults to
  // the ext4 unpacker.
  SnapshotStore(asio::any_io_executor executor, std::optional<std::filesystem::path> baseDir = std::nullopt,
                std::shared_ptr<runtime::Unpacker> unpacker = nullptr);
  // Stops the removal of discarded entries at its next entry.
  ~SnapshotStore();

  const std::filesystem::path& snapshotsDir() const { return site_.snapshots.path(); }
  // snapshots/, held open: what openSnapshot reaches the snapshots from.
  const OwnFolder& snapshotsFolder() const { return site_.snapshots; }

  // The snapshot file of `image`'s manifest for `platform`, unpacked first
  // when there is none. A manifest digest that is no SHA-256 digest fails
  // (see snapshotKey) before anything is created. A stop requested through
  // `stop` while the unpack runs fails this call at once with the runtime's
  // kUnpackStopped; other callers waiting for the same unpack are not
  // touched. A link (or anything but a folder) at ingest/ or at the key's
  // folder, or anything but a regular file at its snapshot, fails the call
  // naming it: nothing is read, unpacked or published through it.
  asio::awaitable<std::filesystem::path> getOrCreateSnapshot(runtime::ImageRecord image,
                                                             runtime::Platform platform, std::stop_token stop = {});
  // Removes snapshots/<key>/ when it exists (a link there is removed itself,
  // never what it names). `key` is used as given, and must be a key as
  // snapshotKey makes them ("sha256:" in front fails).
  asio::awaitable<void> deleteSnapshot(std::string key);
  // The keys whose folder (not a link) holds a snapshot file, in the order of
  // the listing.
  asio::awaitable<std::vector<std::string>> listSnapshots();

 private:
  struct Unpack {
    explicit Unpack(const asio::any_io_executor& executor);
    // Cancelled when the unpack ends, and when a waiting caller is stopped
    // (the others wait again).
    asio::steady_timer finished;
    bool done = false;
    std::filesystem::path result;
    std::exception_ptr error;
    // The callers waiting for it; the last to leave before its end stops it.
    std::size_t waiters = 0;
    std::stop_source stop;
  };
  // In progress, by key; shared with the unpack tasks, which may end after
  // the store.
  using Unpacks = std::map<std::string, std::shared_ptr<Unpack>>;
  // Where unpacks go and what makes them: copied into each unpack task.
  // Everything below snapshots/ (ingest/, the key folders) is reached from
  // its descriptor without following a link.
  struct Site {
    OwnFolder snapshots;
    std::shared_ptr<runtime::Unpacker> unpacker;
    Logger logger{"software.quorvantic.Mirn", "SnapshotStore"};
  };
  static Site openSite(const std::optional<std::filesystem::path>& baseDir,
                       std::shared_ptr<runtime::Unpacker> unpacker);

  asio::awaitable<std::filesystem::path> getOrCreateOnStrand(runtime::ImageRecord image, runtime::Platform platform,
                                                             std::stop_token stop);
  // Runs the unpack as a long job and records its end.
  static asio::awaitable<void> runUnpack(Site site, std::shared_ptr<Unpack> unpack, std::shared_ptr<Unpacks> unpacks,
                                         runtime::ImageRecord image, runtime::Platform platform, std::string key);
  // Waits for the unpack's end, or for `stop`.
  asio::awaitable<std::filesystem::path> awaitUnpack(std::shared_ptr<Unpack> unpack, std::string key,
                                                     std::stop_token stop);
  asio::awaitable<void> deleteOnStrand(std::string key);
  static std::filesystem::path unpackAndPublish(const Site& site, const runtime::ImageRecord& image,
                                                const runtime::Platform& platform, const std::string& key,
                                                std::stop_token stop);

  asio::strand<asio::any_io_executor> strand_;
  Site site_;
  std::shared_ptr<Unpacks> inProgressUnpacks_ = std::make_shared<Unpacks>();
  std::unique_ptr<DiscardedFolders> discarded_;
};

// The 64 hexadecimal digits of a SHA-256 digest "sha256:<hex>", the name of
// its snapshot folder. Anything else (another algorithm, upper case, a name
// with "/" or "..") fails with the runtime's invalidArgument error: the key
// is joined into a path.
std::string snapshotKey(const std::string& digest);

// Opens `snapshot` (a path getOrCreateSnapshot answered) for reading, reached
// from `snapshots` without following a link: a link put at its key's folder
// or at the file since it was answered fails naming it (OwnFolderError,
// NotRegularFileError), as does a path that is no snapshot of `snapshots`.
UniqueFd openSnapshot(const OwnFolder& snapshots, const std::filesystem::path& snapshot);

}  // namespace mirn
