// The snapshot store over the test double's gated unpacker, on a real folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <stop_token>
#include <thread>

#include "bind_mount.h"
#include "empty_file_tree.h"
#include "folder_open_hook.h"
#include "engine/instance_store.h"
#include "engine/migration_gate.h"
#include "engine/snapshot_store.h"
#include "log_capture.h"
#include "platform/long_jobs.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime/errors.h"
#include "rpc_harness.h"
#include "runtime/testing/fake_images.h"

namespace mirn {
namespace {

using runtime::ImageRecord;
using runtime::Platform;
using runtime::testing::FakeUnpacker;
using runtime::testing::makeRecord;

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("mirn-snapshots-" + Uuid::random().text());
    unpacker_ = std::make_shared<FakeUnpacker>();
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    store_.reset();
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(base_);
  }

  SnapshotStore& store() {
    if (!store_) store_ = std::make_unique<SnapshotStore>(context_.get_executor(), base_, unpacker_);
    return *store_;
  }

  std::future<std::filesystem::path> request(const ImageRecord& image, std::stop_token stop = {}) {
    return asio::co_spawn(context_, store().getOrCreateSnapshot(image, Platform::host(), std::move(stop)),
                          asio::use_future);
  }
  // The text of a request's failure.
  static std::string failureOf(std::future<std::filesystem::path>& request) {
    try {
      request.get();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  // Returns once every request spawned before it has run up to its first wait
  // on the store's strand.
  std::vector<std::string> list() {
    return asio::co_spawn(context_, store().listSnapshots(), asio::use_future).get();
  }
  void remove(const std::string& key) { asio::co_spawn(context_, store().deleteSnapshot(key), asio::use_future).get(); }

  std::string keyOf(const ImageRecord& image) const { return snapshotKey(image.descriptorFor(Platform::host()).digest); }

  std::filesystem::path base_;
  std::shared_ptr<FakeUnpacker> unpacker_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
  std::unique_ptr<SnapshotStore> store_;
};

TEST_F(SnapshotStoreTest, ConcurrentRequestsShareOneUnpack) {
  const auto image = makeRecord("web:1");
  unpacker_->gate.close();
  auto first = request(image);
  unpacker_->gate.waitUntilParked();
  auto second = request(image);
  list();
  unpacker_->gate.open();
  const auto path = first.get();
  EXPECT_EQ(second.get(), path);
  EXPECT_EQ(path, store().snapshotsDir() / keyOf(image) / "snapshot");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(unpacker_->calls().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(store().snapshotsDir() / "ingest"));
}

// Of two callers of one unpack, the first is stopped: it fails at once, and
// the unpack goes on for the second.
TEST_F(SnapshotStoreTest, AStoppedCallerLeavesTheUnpackToTheOthers) {
  const auto image = makeRecord("web:1");
  unpacker_->gate.close();
  std::stop_source stop;
  auto first = request(image, stop.get_token());
  unpacker_->gate.waitUntilParked();
  auto second = request(image);
  list();
  stop.request_stop();
  EXPECT_EQ(failureOf(first), runtime::kUnpackStopped);
  EXPECT_EQ(unpacker_->gate.parked(), 1u);
  unpacker_->gate.open();
  EXPECT_EQ(second.get(), store().snapshotsDir() / keyOf(image) / "snapshot");
  EXPECT_EQ(unpacker_->calls().size(), 1u);
  EXPECT_EQ(unpacker_->stopped(), 0u);
}

// A caller that is stopped while nobody else waits stops the unpack too; a
// later request unpacks anew.
TEST_F(SnapshotStoreTest, AnUnpackThatEveryCallerLeftIsStopped) {
  const auto image = makeRecord("web:1");
  unpacker_->gate.close();
  std::stop_source stop;
  auto left = request(image, stop.get_token());
  unpacker_->gate.waitUntilParked();
  stop.request_stop();
  EXPECT_EQ(failureOf(left), runtime::kUnpackStopped);
  while (unpacker_->stopped() != 1) std::this_thread::yield();
  unpacker_->gate.open();
  const auto path = request(image).get();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(unpacker_->calls().size(), 2u);
}

TEST_F(SnapshotStoreTest, OnlyTheEnginesUserReachesTheFoldersOfAnUnpack) {
  const auto modeOf = [](const std::filesystem::path& folder) {
    return std::filesystem::status(folder).permissions() & std::filesystem::perms::all;
  };
  const auto image = makeRecord("web:1");
  unpacker_->gate.close();
  auto unpacked = request(image);
  unpacker_->gate.waitUntilParked();
  const auto ingest = store().snapshotsDir() / "ingest";
  EXPECT_EQ(modeOf(store().snapshotsDir()), std::filesystem::perms::owner_all);
  EXPECT_EQ(modeOf(ingest), std::filesystem::perms::owner_all);
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(ingest), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(modeOf(std::filesystem::directory_iterator(ingest)->path()), std::filesystem::perms::owner_all);
  unpacker_->gate.open();
  EXPECT_EQ(modeOf(unpacked.get().parent_path()), std::filesystem::perms::owner_all);
}

TEST_F(SnapshotStoreTest, LogsEachStepWithTheReferenceAndKey) {
  ::setenv("MIRN_LOG_LEVEL", "debug", 1);
  ::testing::internal::CaptureStderr();
  const auto image = makeRecord("web:1");
  const auto key = keyOf(image);
  unpacker_->gate.close();
  auto first = request(image);
  unpacker_->gate.waitUntilParked();
  auto second = request(image);
  list();
  unpacker_->gate.open();
  first.get();
  second.get();
  request(image).get();
  remove(key);
  const auto log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("MIRN_LOG_LEVEL");
  for (const auto& line : std::vector<std::string>{"SnapshotStore initialized at: " + store().snapshotsDir().string(),
                           "Snapshot cache miss for web:1, unpacking to: " + key,
                           "Unpacking image web:1 to ext4 snapshot...", "Waiting for in-progress unpack of " + key,
                           "Unpacked image web:1 in 0.", "Snapshot cache hit for web:1: " + key,
                           "Deleted snapshot: " + key}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(SnapshotStoreTest, AFailedUnpackFailsEveryWaiterAndTheNextRequestRetries) {
  const auto image = makeRecord("web:1");
  unpacker_->failNext(std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "disk full")));
  unpacker_->gate.close();
  auto first = request(image);
  unpacker_->gate.waitUntilParked();
  auto second = request(image);
  list();
  unpacker_->gate.open();
  for (auto* outcome : {&first, &second}) {
    try {
      outcome->get();
      FAIL() << "the failed unpack was reported as success";
    } catch (const runtime::RuntimeError& error) {
      EXPECT_STREQ(error.what(), "disk full");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(store().snapshotsDir() / "ingest"));
  EXPECT_TRUE(std::filesystem::exists(request(image).get()));
  EXPECT_EQ(unpacker_->calls().size(), 2u);
}

// Unpacks run as long jobs, never on the worker pool whose strands admit and
// serve calls: with more unpacks under way than the pool has threads, a call
// passes the migration gate and the instance store answers at once, and an
// unpack whose caller is stopped while it waits in the queue never begins.
TEST_F(SnapshotStoreTest, UnpacksBeyondThePoolsThreadsLeaveTheGateAndTheStoresAnswering) {
  const std::size_t poolThreads = std::max(4u, std::thread::hardware_concurrency());
  const std::size_t count = poolThreads + 2;
  unpacker_->gate.close();
  std::vector<std::future<std::filesystem::path>> unpacks;
  for (std::size_t index = 0; index < count; ++index) {
    unpacks.push_back(request(makeRecord("web:" + std::to_string(index))));
  }
  std::stop_source stop;
  auto queued = request(makeRecord("queued:1"), stop.get_token());
  unpacker_->gate.waitUntilParked(std::min(count, longJobs().threads()));

  InstanceStore instances(OwnFolder::resolve(base_));
  auto loaded = asio::co_spawn(context_, instances.loadAll(), asio::use_future);
  EXPECT_EQ(loaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto gate = std::make_shared<MigrationGate>();
  gate->markCompleted();
  MigrationGateInterceptor interceptor(gate);
  auto admitted = std::make_shared<std::promise<void>>();
  std::future<void> passed = admitted->get_future();
  interceptor.admit({"vantorell.engine.v1.ContainerEngine", "Ping", "/vantorell.engine.v1.ContainerEngine/Ping",
                     wire::MethodKind::unary},
                    [admitted](const grpc::Status&) { admitted->set_value(); });
  EXPECT_EQ(passed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  stop.request_stop();
  EXPECT_EQ(failureOf(queued), runtime::kUnpackStopped);

  unpacker_->gate.open();
  for (auto& unpack : unpacks) EXPECT_TRUE(std::filesystem::exists(unpack.get()));
  EXPECT_EQ(unpacker_->calls().size(), count);
  passed.get();
  loaded.get();
}

TEST_F(SnapshotStoreTest, ReferencesOfOneManifestShareASnapshot) {
  const auto path = request(makeRecord("web:1", runtime::testing::IndexPlatforms::host, "same")).get();
  EXPECT_EQ(request(makeRecord("mirror.example/web:1", runtime::testing::IndexPlatforms::host, "same")).get(), path);
  EXPECT_EQ(unpacker_->calls().size(), 1u);
}

TEST_F(SnapshotStoreTest, ADescriptorFailureCreatesNothing) {
  EXPECT_THROW(request(makeRecord("arm-only:1", runtime::testing::IndexPlatforms::otherOnly)).get(), runtime::RuntimeError);
  EXPECT_TRUE(unpacker_->calls().empty());
  EXPECT_TRUE(list().empty());
}

ImageRecord recordWithManifestDigest(const std::string& digest) {
  return ImageRecord("web:1", runtime::Descriptor{"application/vnd.oci.image.index.v1+json", digest, 1, std::nullopt},
                     {runtime::Descriptor{"application/vnd.oci.image.manifest.v1+json", digest, 1, Platform::host()}},
                     {}, std::nullopt);
}

// A manifest digest becomes a folder name: only "sha256:" and 64 lower-case
// hex digits do; anything else fails before the store touches a file, even
// where a folder of that name exists outside the store.
TEST_F(SnapshotStoreTest, OnlySha256DigestsBecomeSnapshotFolders) {
  const auto storeBase = base_ / "store";
  for (const auto& outside : {base_ / "x", storeBase / "x"}) {
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "keep") << "x";
  }
  SnapshotStore store(context_.get_executor(), storeBase, unpacker_);
  for (const std::string& digest : std::vector<std::string>{"sha256:../../x", "shasha256:256:../x", "sha256:ingest", "sha256:..", "sha256:",
                                   "sha256:" + std::string(64, 'A'), "sha512:" + std::string(128, 'a')}) {
    auto pending = asio::co_spawn(
        context_, store.getOrCreateSnapshot(recordWithManifestDigest(digest), Platform::host()), asio::use_future);
    EXPECT_THROW(pending.get(), runtime::RuntimeError) << digest;
  }
  EXPECT_TRUE(unpacker_->calls().empty());
  for (const auto& outside : {base_ / "x", storeBase / "x"}) {
    EXPECT_TRUE(std::filesystem::exists(outside / "keep")) << outside;
  }
  EXPECT_TRUE(std::filesystem::is_directory(store.snapshotsDir() / "ingest"));
  EXPECT_TRUE(std::filesystem::is_empty(store.snapshotsDir() / "ingest"));
  const std::string valid = "sha256:" + std::string(64, 'a');
  const auto path = asio::co_spawn(
                        context_, store.getOrCreateSnapshot(recordWithManifestDigest(valid), Platform::host()),
                        asio::use_future)
                        .get();
  EXPECT_EQ(path, storeBase / "snapshots" / std::string(64, 'a') / "snapshot");
}

TEST_F(SnapshotStoreTest, DeleteUsesItsArgumentUnchanged) {
  const auto image = makeRecord("web:1");
  request(image).get();
  const auto key = keyOf(image);
  EXPECT_THROW(remove("sha256:" + key), runtime::RuntimeError);
  EXPECT_EQ(list(), std::vector<std::string>{key});
  remove(key);
  EXPECT_TRUE(list().empty());
  remove(key);  // a missing folder is no error
}

// A snapshot folder that holds a mount point: what is mounted stays, with
// the folder, and the failure names it; the rest goes.
TEST_F(SnapshotStoreTest, DeleteLeavesWhatIsMountedIntoASnapshotFolder) {
  const auto image = makeRecord("web:1");
  request(image).get();
  const auto folder = store().snapshotsDir() / keyOf(image);
  std::filesystem::create_directories(base_ / "disk");
  std::ofstream(base_ / "disk" / "keep") << "the user's";
  std::filesystem::create_directories(folder / "mounted");
  testing::BindMount disk(base_ / "disk", folder / "mounted");
  if (!disk.mounted()) GTEST_SKIP() << "bind mounts need root";
  try {
    remove(keyOf(image));
    ADD_FAILURE() << "the removal succeeded";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find((folder / "mounted").string()), std::string::npos) << error.what();
  }
  EXPECT_TRUE(std::filesystem::exists(base_ / "disk" / "keep"));
  EXPECT_FALSE(std::filesystem::exists(folder / "snapshot"));
  disk.unmount();
  remove(keyOf(image));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Each entry below a folder with its size and modification time, links
// not followed: what a test compares to see that nothing there changed.
std::vector<std::string> entriesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat status{};
    ::lstat(entry.path().c_str(), &status);
    entries.push_back(entry.path().string() + " " + std::to_string(status.st_size) + " " +
                      std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A link in place of a folder or file below snapshots/ is refused naming it,
// whenever it was put there: nothing is taken as a snapshot, unpacked or
// published where it leads, and a removal removes the link itself.
TEST_F(SnapshotStoreTest, ALinkBelowTheSnapshotsFolderIsRefusedNamingIt) {
  const auto image = makeRecord("web:1");
  const auto key = keyOf(image);
  const auto snapshots = store().snapshotsDir();
  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "snapshot") << "the user's";
  const auto before = entriesBelow(outside);
  struct Row {
    std::string linkAt;
    std::filesystem::path target;
  };
  for (const Row& row : std::vector<Row>{{key, outside}, {"ingest", outside}, {key + "/snapshot", outside / "snapshot"}}) {
    SCOPED_TRACE(row.linkAt);
    const auto link = snapshots / row.linkAt;
    const auto aside = base_ / "aside";
    if (row.linkAt == "ingest") std::filesystem::rename(link, aside);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(row.target, link);
    auto pending = request(image);
    const std::string failure = failureOf(pending);
    EXPECT_NE(failure.find(link.string() + " is a symbolic link"), std::string::npos) << failure;
    EXPECT_EQ(list(), std::vector<std::string>{});
    EXPECT_EQ(entriesBelow(outside), before);
    std::filesystem::remove(link);
    std::filesystem::remove_all(snapshots / key);
    if (row.linkAt == "ingest") std::filesystem::rename(aside, link);
  }
  std::filesystem::create_directory_symlink(outside, snapshots / key);
  remove(key);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(snapshots / key)));
  EXPECT_EQ(entriesBelow(outside), before);
}

// The unpack's folder in ingest/ swapped for a link while the unpacker
// works: the unpack fails naming it, nothing is published under the key, and
// what the link names is unchanged.
TEST_F(SnapshotStoreTest, AnUnpacksFolderSwappedForALinkIsNotPublished) {
  const auto image = makeRecord("web:1");
  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "snapshot") << "the user's";
  const auto before = entriesBelow(outside);
  unpacker_->gate.close();
  auto unpacked = request(image);
  unpacker_->gate.waitUntilParked();
  const auto ingest = store().snapshotsDir() / "ingest";
  const auto folder = std::filesystem::directory_iterator(ingest)->path();
  std::filesystem::rename(folder, base_ / "aside");
  std::filesystem::create_directory_symlink(outside, folder);
  unpacker_->gate.open();
  const std::string failure = failureOf(unpacked);
  EXPECT_NE(failure.find(folder.string() + " is a symbolic link"), std::string::npos) << failure;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store().snapshotsDir() / keyOf(image))));
  EXPECT_EQ(list(), std::vector<std::string>{});
  EXPECT_EQ(entriesBelow(outside), before);
}

// A snapshot answered, then a link put at its key's folder or at its file:
// opening it for a container's copy fails naming the link, and what the link
// names is never read.
TEST_F(SnapshotStoreTest, AnAnsweredSnapshotIsOpenedWithoutFollowingALink) {
  const auto image = makeRecord("web:1");
  const auto snapshot = request(image).get();
  const auto key = snapshot.parent_path();
  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "snapshot") << "the user's";
  for (const auto& [link, target] : std::vector<std::pair<std::filesystem::path, std::filesystem::path>>{
           {key, outside}, {snapshot, outside / "snapshot"}}) {
    SCOPED_TRACE(link.string());
    std::filesystem::remove_all(key);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    try {
      openSnapshot(store().snapshotsFolder(), snapshot);
      ADD_FAILURE() << "the link was followed";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(link.string() + " is a symbolic link"), std::string::npos)
          << error.what();
    }
  }
  EXPECT_THROW(openSnapshot(store().snapshotsFolder(), outside / "snapshot"), std::system_error);
}

// ingest/ removed as an unpack opens it (the store's folder removed by
// hand, say): no folder can be made in it, and the unpack fails naming it
// rather than trying again for ever.
TEST_F(SnapshotStoreTest, AnIngestFolderRemovedAsTheUnpackOpensItFailsTheUnpack) {
  const auto image = makeRecord("web:1");
  const auto ingest = store().snapshotsDir() / "ingest";
  testing::FolderOpenHook opening(ingest, [&] { std::filesystem::remove(ingest); });
  ASSERT_TRUE(opening.active());
  auto pending = request(image);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the unpack never ended";
  const std::string failure = failureOf(pending);
  EXPECT_NE(failure.find("Cannot create folder " + ingest.string() + "/"), std::string::npos) << failure;
  EXPECT_EQ(unpacker_->calls().size(), 0u);
}

// ingest/ removed by hand while the store is open: the next unpack makes it
// again, as the store's opening does, rather than failing until a restart.
TEST_F(SnapshotStoreTest, AnIngestFolderRemovedSinceTheOpeningIsMadeAgain) {
  const auto ingest = store().snapshotsDir() / "ingest";
  std::filesystem::remove(ingest);
  auto pending = request(makeRecord("web:1"));
  EXPECT_TRUE(std::filesystem::exists(pending.get()));
  EXPECT_EQ(std::filesystem::status(ingest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(SnapshotStoreTest, DeleteRefusesNamesOutsideTheSnapshotsFolder) {
  const auto outside = base_ / "keep";
  std::filesystem::create_directories(outside);
  store();
  for (const std::string& key : std::vector<std::string>{"../keep", "..", ".", "ingest", "", std::string(64, 'A')}) {
    EXPECT_THROW(remove(key), runtime::RuntimeError) << key;
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(store().snapshotsDir() / "ingest"));
}

TEST_F(SnapshotStoreTest, ListKeepsOnlyFoldersWithASnapshotFile) {
  const auto snapshots = store().snapshotsDir();
  std::filesystem::create_directories(snapshots / "empty");
  std::filesystem::create_directories(snapshots / ".hidden");
  std::ofstream(snapshots / ".hidden" / "snapshot") << "x";
  std::ofstream(snapshots / "plain-file") << "x";
  std::ofstream(snapshots / "ingest" / "snapshot") << "x";
  EXPECT_EQ(list(), std::vector<std::string>{".hidden"});
}

TEST_F(SnapshotStoreTest, AFolderWithoutItsSnapshotFileIsRebuilt) {
  const auto image = makeRecord("web:1");
  std::filesystem::create_directories(store().snapshotsDir() / keyOf(image));
  const auto path = request(image).get();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(unpacker_->calls().size(), 1u);
}

TEST_F(SnapshotStoreTest, APublishedSnapshotWinsOverALaterUnpack) {
  const auto image = makeRecord("web:1");
  const auto folder = store().snapshotsDir() / keyOf(image);
  unpacker_->gate.close();
  auto pending = request(image);
  unpacker_->gate.waitUntilParked();
  // Another engine process publishes the same key meanwhile.
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "snapshot") << "published first";
  unpacker_->gate.open();
  EXPECT_EQ(pending.get(), folder / "snapshot");
  std::ifstream published(folder / "snapshot");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(published), {}), "published first");
  EXPECT_TRUE(std::filesystem::is_empty(store().snapshotsDir() / "ingest"));
}

TEST_F(SnapshotStoreTest, InitRemovesStaleIngestButKeepsLockedEntries) {
  const auto ingest = base_ / "snapshots" / "ingest";
  std::filesystem::create_directories(ingest / "stale");
  std::ofstream(ingest / "stale" / "snapshot") << "left by a crash";
  std::ofstream(ingest / "stray-file") << "x";
  std::filesystem::create_directories(ingest / "live");
  const UniqueFd live(::open((ingest / "live").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  // The lock is held through another open file description, as another
  // engine process would hold it.
  store();
  EXPECT_FALSE(std::filesystem::exists(ingest / "stale"));
  EXPECT_FALSE(std::filesystem::exists(ingest / "stray-file"));
  EXPECT_TRUE(std::filesystem::exists(ingest / "live"));
}

// The links a folder has: none once it is removed, even while it is open.
nlink_t linksOf(const UniqueFd& folder) {
  struct stat status{};
  return ::fstat(folder.get(), &status) == 0 ? status.st_nlink : 0;
}

TEST_F(SnapshotStoreTest, OpeningMovesStaleUnpacksAsideAtOnceAndRemovesThemWhileItServes) {
  const auto ingest = base_ / "snapshots" / "ingest";
  const auto discarded = base_ / "snapshots" / "discarded";
  // The half-made tree of an unpack an earlier engine left, with a link out
  // of it that the removal must not follow.
  testing::makeEmptyFileTree(ingest / "large", 64, 1000);
  std::filesystem::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "keep") << "x";
  std::filesystem::create_directory_symlink(base_ / "outside", ingest / "large" / "link");
  // What an earlier start moved aside and had not removed when its process
  // ended.
  testing::makeEmptyFileTree(discarded / "earlier", 2, 10);
  // A live unpack of another engine process, which holds its lock.
  std::filesystem::create_directories(ingest / "live");
  const UniqueFd live(::open((ingest / "live").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  const UniqueFd large(::open((ingest / "large").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(large);

  store();
  // The tree is out of the ingest folder but not removed yet: its removal
  // takes far longer than the opening.
  EXPECT_FALSE(std::filesystem::exists(ingest / "large"));
  EXPECT_GT(linksOf(large), 0u) << "the store opened only once the tree was removed";
  // It serves meanwhile.
  const auto image = makeRecord("web:1");
  EXPECT_EQ(request(image).get(), base_ / "snapshots" / keyOf(image) / "snapshot");
  EXPECT_TRUE(wire::testing::eventually([&] { return linksOf(large) == 0 && std::filesystem::is_empty(discarded); }));
  EXPECT_TRUE(std::filesystem::exists(base_ / "outside" / "keep"));
  EXPECT_TRUE(std::filesystem::exists(ingest / "live"));
  EXPECT_EQ(list(), std::vector<std::string>{keyOf(image)});
}

// Whether anything named "junk..." is left below `folder`, links not
// followed; a tree deeper than a hundred levels counts as left unseen (the
// look holds a descriptor a level, which the removal needs too).
bool junkBelow(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry.depth() > 100 || entry->path().filename().string().starts_with("junk")) return true;
  }
  return static_cast<bool>(error) && error != std::errc::no_such_file_or_directory;
}

// Two folders of ten empty files below `top`, every one named "junk...".
void makeJunkTree(const std::filesystem::path& top) {
  for (const char* folder : {"junk-a", "junk-b"}) {
    std::filesystem::create_directories(top / folder);
    for (int file = 0; file < 10; ++file) std::ofstream(top / folder / ("junk-" + std::to_string(file)));
  }
}

// A lowered open-descriptor limit for the time of a row.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// What an earlier engine, a crash or a user left where the store keeps its
// work: the store opens, serves, removes the debris (every entry named
// "junk...") in the background and touches nothing outside its folders, nor
// anything mounted into them or what the system refuses to remove.
TEST_F(SnapshotStoreTest, DebrisIsRemovedWithoutLeavingTheStoresFolders) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    // Leaves the debris under `snapshots`, with `outside` a folder of the
    // user's beside it (holding "keep"); answers what undoes it.
    std::function<std::function<void()>(const fs::path& snapshots, const fs::path& outside)> leave;
    // Whether everything goes: else what stays is the row's.
    bool allGoes = true;
    // The store opens under a lowered descriptor limit, which holds until
    // the removal has ended.
    rlim_t descriptorLimit = 0;
  };
  const auto nothing = [] {};
  const Row rows[] = {
      {"a mount point inside an unpack's tree",
       [&](const fs::path& snapshots, const fs::path& outside) -> std::function<void()> {
         makeJunkTree(snapshots / "ingest" / "junk-tree");
         fs::create_directories(snapshots / "ingest" / "junk-tree" / "m");
         const fs::path mountPoint = snapshots / "ingest" / "junk-tree" / "m";
         EXPECT_EQ(::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);
         // Wherever the tree went: it holds the mount point still.
         return [snapshots] {
           for (const auto& entry : fs::directory_iterator(snapshots / "discarded")) {
             ::umount2((entry.path() / "m").c_str(), MNT_DETACH);
           }
           ::umount2((snapshots / "ingest" / "junk-tree" / "m").c_str(), MNT_DETACH);
         };
       },
       false},
      {"ingest as a link to a folder",
       [&](const fs::path& snapshots, const fs::path& outside) -> std::function<void()> {
         fs::create_directories(snapshots);
         fs::create_directory_symlink(outside, snapshots / "ingest");
         return nothing;
       }},
      {"ingest as a file",
       [&](const fs::path& snapshots, const fs::path&) -> std::function<void()> {
         fs::create_directories(snapshots);
         std::ofstream(snapshots / "ingest") << "junk";
         return nothing;
       }},
      {"discarded as a link to a folder",
       [&](const fs::path& snapshots, const fs::path& outside) -> std::function<void()> {
         makeJunkTree(snapshots / "ingest" / "junk-tree");
         fs::create_directory_symlink(outside, snapshots / "discarded");
         return nothing;
       }},
      {"discarded as a file",
       [&](const fs::path& snapshots, const fs::path&) -> std::function<void()> {
         makeJunkTree(snapshots / "ingest" / "junk-tree");
         std::ofstream(snapshots / "discarded") << "junk";
         return nothing;
       }},
      {"a chain deeper than the descriptor limit",
       [&](const fs::path& snapshots, const fs::path&) -> std::function<void()> {
         testing::makeFolderChain(snapshots / "ingest" / "junk-chain", 1500, "junk");
         return nothing;
       },
       true,
       1024},
      {"a chain of 30,000 levels",
       [&](const fs::path& snapshots, const fs::path&) -> std::function<void()> {
         testing::makeFolderChain(snapshots / "ingest" / "junk-chain", 30000, "junk");
         return nothing;
       }},
      {"an immutable file among others",
       [&](const fs::path& snapshots, const fs::path&) -> std::function<void()> {
         const fs::path tree = snapshots / "ingest" / "junk-tree";
         makeJunkTree(tree / "junk-before");
         makeJunkTree(tree / "junk-after");
         fs::create_directories(tree / "held");
         std::ofstream(tree / "held" / "immutable") << "x";
         EXPECT_EQ(std::system(("chattr +i " + (tree / "held" / "immutable").string()).c_str()), 0);
         return [snapshots] {
           for (const auto& entry : fs::recursive_directory_iterator(snapshots)) {
             if (entry.path().filename() != "immutable") continue;
             [[maybe_unused]] const int cleared = std::system(("chattr -i " + entry.path().string()).c_str());
           }
         };
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path snapshots = base_ / "snapshots";
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "the user's";
    const std::function<void()> undo = row.leave(snapshots, outside);
    {
      const testing::LogCapture logged;
      std::optional<DescriptorLimit> limit;
      if (row.descriptorLimit > 0) limit.emplace(row.descriptorLimit);
      store();
      const auto removed = [&] {
        std::error_code error;
        return !junkBelow(snapshots) && (!row.allGoes || (fs::is_empty(snapshots / "discarded", error) && !error));
      };
      // The removal's last line: what it removed, or what it could not (each
      // row leaves one entry it cannot remove at most). Once it is logged,
      // what stays, stays.
      const auto ended = [&] {
        const std::string text = logged.contents();
        return text.find(" discarded entries in ") != std::string::npos ||
               text.find("Cannot remove the discarded") != std::string::npos;
      };
      // The bound only catches a removal that never ends: the longest chain
      // takes 3 to 4 s alone, and minutes beside busy loops in other sessions
      // of the same two cores (each of its 30,000 steps waits for their
      // slice; the whole table took 4.6 minutes so); a file system that
      // discards freed blocks as it goes takes half a minute alone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(60);
      while (!removed() && !ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(removed()) << logged.contents();
    }
    const auto image = makeRecord("web:1");
    EXPECT_EQ(request(image).get(), snapshots / keyOf(image) / "snapshot");
    EXPECT_EQ(fs::symlink_status(snapshots / "ingest").type(), fs::file_type::directory);
    EXPECT_EQ(fs::symlink_status(snapshots / "discarded").type(), fs::file_type::directory);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
              std::vector<fs::path>{outside / "keep"});
    store_.reset();
    undo();
    fs::remove_all(base_);
  }
}

}  // namespace
}  // namespace mirn
