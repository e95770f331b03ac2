// Unpacks pulled images into ext4 images with the real mke2fs and reads them
// back with e2fsck and debugfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <stop_token>
#include <thread>

#include "folder_open_hook.h"
#include "platform/own_folder.h"
#include "registry/ext4_inspector.h"
#include "registry/shared_registry.h"
#include "registry/tar_writer.h"
#include "registry/uploader.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

using testing::Ext4Inspector;
using testing::sharedRegistry;

constexpr std::uint64_t kDeviceSize = 1ull << 30;

class Ext4UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::makeTemporaryFolder("mirn-unpack");
    store_ = std::make_unique<OciImageStore>(root_ / "images", std::make_shared<ContentStore>(root_ / "images" / "content"));
    std::filesystem::create_directories(root_ / "out");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Pulls and unpacks `repository`; the output folder then holds only the
  // filesystem image.
  std::filesystem::path unpack(const std::string& repository) {
    const auto record = store_->pull(sharedRegistry().reference(repository), std::nullopt, true);
    const auto dest = root_ / "out" / "snapshot";
    Ext4Unpacker(kDeviceSize).unpack(record, Platform::host(), out(), "snapshot");
    EXPECT_EQ(std::filesystem::file_size(dest), kDeviceSize);
    return dest;
  }

  // The folder the unpacks make their file in.
  OwnFolder out() const { return OwnFolder::resolve(root_ / "out", false); }

  std::set<std::string> outputEntries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "out")) names.insert(entry.path().filename());
    return names;
  }

  std::filesystem::path root_;
  std::unique_ptr<OciImageStore> store_;
};

class MultiLayerTest : public Ext4UnpackTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MultiLayerTest, AppliesWhiteoutsAndOpaqueFolders) {
  const Ext4Inspector image(unpack(GetParam()));
  EXPECT_EQ(image.fsckProblems(), "");
  EXPECT_EQ(outputEntries(), std::set<std::string>{"snapshot"});
  EXPECT_EQ(image.names("/etc"), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(image.names("/opaque"), (std::set<std::string>{"own-before.txt", "own-after.txt"}));
  EXPECT_EQ(image.names("/added"), std::set<std::string>{"new.txt"});
  EXPECT_EQ(image.read("/added/new.txt"), "added\n");
  EXPECT_EQ(image.read("/etc/keep.txt"), "kept\n");
  EXPECT_TRUE(image.exists("/bin/busybox"));
  EXPECT_NE(image.stat("/bin/sh").find("Fast link dest: \"busybox\""), std::string::npos);
  const auto owned = image.stat("/data/owned.txt");
  EXPECT_NE(owned.find("User:  1000   Group:  1000"), std::string::npos) << owned;
  EXPECT_NE(owned.find("Mode:  0640"), std::string::npos) << owned;
}

INSTANTIATE_TEST_SUITE_P(Formats, MultiLayerTest, ::testing::Values("multi", "multi-v2s2", "multi-zstd"),
                         [](const auto& info) {
                           auto name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(Ext4UnpackTest, KeepsOwnersModesDevicesLinksAndAttributes) {
  const Ext4Inspector image(unpack("special"));
  EXPECT_EQ(image.fsckProblems(), "");
  const auto file = image.stat("/data/file.txt");
  EXPECT_NE(file.find("User:   123   Group:   456"), std::string::npos) << file;
  EXPECT_NE(file.find("Mode:  0751"), std::string::npos) << file;
  EXPECT_NE(file.find("Links: 2"), std::string::npos) << file;
  EXPECT_EQ(image.inode("/bin/hard"), image.inode("/data/file.txt"));
  EXPECT_NE(image.stat("/bin/link").find("Fast link dest: \"../data/file.txt\""), std::string::npos);
  const auto device = image.stat("/dev/null-copy");
  EXPECT_NE(device.find("character special"), std::string::npos) << device;
  EXPECT_NE(device.find("major/minor number: 01:03"), std::string::npos) << device;
  EXPECT_NE(image.xattr("/data/file.txt", "user.mirn").find("value"), std::string::npos);
}

TEST_F(Ext4UnpackTest, ATruncatedLayerFailsAndLeavesNothing) {
  try {
    unpack("truncated");
    FAIL() << "a truncated layer was applied";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::internal);
    EXPECT_NE(std::string(error.what()).find("Damaged layer"), std::string::npos) << error.what();
  }
  EXPECT_EQ(outputEntries(), std::set<std::string>{});
}

// A folder 1,020 levels deep: its path, "/a/a/...", is 2040 bytes long, a
// length for which mke2fs writes past its buffer and aborts. The tree is
// refused before mke2fs runs, and nothing is left, when the layer names the
// folders; an opaque marker in the deepest makes none of them, and a lower
// layer's file at 2,046 bytes that a later layer whites out leaves a tree
// mke2fs copies.
TEST_F(Ext4UnpackTest, OnlyATreeHoldingAPathLongerThanMke2fsCopiesIsRefusedBeforeIt) {
  std::vector<testing::TarEntry> folders;
  std::string path;
  for (int level = 0; level < 1020; ++level) {
    path += (level == 0 ? "a" : "/a");
    folders.push_back(testing::folder(path));
  }
  const auto layerOf = [](const std::vector<testing::TarEntry>& entries) {
    return testing::LayerBlob{testing::writeTar(entries, testing::TarCompression::none),
                              "application/vnd.oci.image.layer.v1.tar"};
  };
  struct Case {
    std::string repository;
    std::vector<testing::LayerBlob> layers;
    std::set<std::string> rootNames;  // none: refused
  };
  const Case cases[] = {
      {"deep-tree", {layerOf(folders)}, {}},
      {"deep-opaque-marker",
       {layerOf({testing::file("etc/hello", "hello\n"), testing::file(path + "/.wh..wh..opq", "")})},
       {"etc", "lost+found"}},
      {"whited-out-long-path",
       {layerOf({testing::file(path + "/a/abc", "deep\n")}), layerOf({testing::file(".wh.a", ""), testing::file("keep", "")})},
       {"keep", "lost+found"}}};
  for (const auto& [repository, layers, rootNames] : cases) {
    testing::RegistryUploader(sharedRegistry().registry.host())
        .pushImage(repository, "latest", layers, Platform::host(), std::string(media_types::ociManifest));
    try {
      const Ext4Inspector image(unpack(repository));
      EXPECT_FALSE(rootNames.empty()) << repository << ": the tree went to mke2fs";
      EXPECT_EQ(image.names("/"), rootNames) << repository;
      std::filesystem::remove(root_ / "out" / "snapshot");
    } catch (const RuntimeError& error) {
      EXPECT_TRUE(rootNames.empty()) << repository << ": " << error.what();
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << repository;
      EXPECT_NE(std::string(error.what()).find("a path of 2040 bytes"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("at most 2039 bytes"), std::string::npos) << error.what();
      EXPECT_EQ(outputEntries(), std::set<std::string>{}) << repository;
    }
  }
}

TEST_F(Ext4UnpackTest, EscapingNamesStayInsideTheRoot) {
  const auto& token = sharedRegistry().escapeToken;
  const auto outside = [&](const std::string& kind) {
    for (const auto& folder : {std::filesystem::path("/"), std::filesystem::temp_directory_path(), root_, root_ / "out"}) {
      if (std::filesystem::exists(folder / ("escape-" + kind + "-" + token))) return true;
    }
    return false;
  };
  // Such names are clamped to the root, as if the root were "/".
  const Ext4Inspector image(unpack("escape"));
  EXPECT_EQ(image.fsckProblems(), "");
  for (const std::string kind : {"dotdot", "absolute", "rootlink", "uplink", "nested"}) {
    EXPECT_TRUE(image.exists("/escape-" + kind + "-" + token)) << kind;
  }
  EXPECT_EQ(outputEntries(), std::set<std::string>{"snapshot"});
  for (const std::string kind : {"dotdot", "absolute", "rootlink", "uplink", "nested"}) {
    EXPECT_FALSE(outside(kind)) << kind;
  }
}

// The layer's blob is held at its opening, so the test looks at the
// output folder while the layers are about to be applied.
TEST_F(Ext4UnpackTest, NoOtherUserReachesTheStagingFolderDuringAnUnpack) {
  const auto record = store_->pull(sharedRegistry().reference("special"), std::nullopt, true);
  const auto layer = root_ / "images" / "content" / blobFileName(record.manifestFor(Platform::host()).layers.front().digest);
  std::vector<mode_t> modes;
  testing::FolderOpenHook opening(layer, [&] {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "out")) {
      struct stat status{};
      if (::lstat(entry.path().c_str(), &status) == 0 && S_ISDIR(status.st_mode)) modes.push_back(status.st_mode & 07777);
    }
  });
  ASSERT_TRUE(opening.active());
  Ext4Unpacker(kDeviceSize).unpack(record, Platform::host(), out(), "snapshot");
  ASSERT_TRUE(opening.waitForOpen(std::chrono::seconds(0)));
  EXPECT_EQ(modes, std::vector<mode_t>{0700});
  const Ext4Inspector image(root_ / "out" / "snapshot");
  EXPECT_EQ(image.fsckProblems(), "");
  EXPECT_NE(image.stat("/").find("Mode:  0755"), std::string::npos) << image.stat("/");
}

// The destination's folder swapped for a link to a folder elsewhere once
// the unpack has begun (as its layer is opened): the staging folder, the
// file and mke2fs stay with the folder the unpack was handed, and nothing
// is made, written or removed where the link leads.
TEST_F(Ext4UnpackTest, AFolderSwappedForALinkDuringTheUnpackIsNeverFollowed) {
  const auto record = store_->pull(sharedRegistry().reference("special"), std::nullopt, true);
  const auto layer = root_ / "images" / "content" / blobFileName(record.manifestFor(Platform::host()).layers.front().digest);
  const auto outside = root_ / "outside";
  std::filesystem::create_directories(outside);
  testing::FolderOpenHook opening(layer, [&] {
    std::filesystem::rename(root_ / "out", root_ / "out.kept");
    std::filesystem::create_directory_symlink(outside, root_ / "out");
  });
  ASSERT_TRUE(opening.active());
  Ext4Unpacker(kDeviceSize).unpack(record, Platform::host(), out(), "snapshot");
  ASSERT_TRUE(opening.waitForOpen(std::chrono::seconds(0)));
  std::set<std::string> outsideEntries;
  for (const auto& entry : std::filesystem::directory_iterator(outside)) outsideEntries.insert(entry.path().filename());
  EXPECT_EQ(outsideEntries, std::set<std::string>{});
  std::set<std::string> keptEntries;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "out.kept")) keptEntries.insert(entry.path().filename());
  EXPECT_EQ(keptEntries, std::set<std::string>{"snapshot"});
  const Ext4Inspector image(root_ / "out.kept" / "snapshot");
  EXPECT_EQ(image.fsckProblems(), "");
  EXPECT_NE(image.stat("/").find("Mode:  0755"), std::string::npos) << image.stat("/");
}

// An image of one uncompressed layer in the content store at `content`, for
// layers a test writes itself.
ImageRecord recordOfOneLayer(const std::filesystem::path& content, std::int64_t layerSize) {
  const std::string layerDigest = "sha256:" + std::string(64, 'a');
  const Descriptor manifest{std::string(media_types::ociManifest), "sha256:" + std::string(64, 'b'), 400,
                            Platform::host()};
  const ImageManifest parts{
      Descriptor{std::string(media_types::ociConfig), "sha256:" + std::string(64, 'c'), 2, std::nullopt},
      {Descriptor{"application/vnd.oci.image.layer.v1.tar", layerDigest, layerSize, std::nullopt}}};
  const Descriptor top{std::string(media_types::ociIndex), "sha256:" + std::string(64, 'd'), 300, std::nullopt};
  return ImageRecord("many-files", top, {manifest}, {{manifest.digest, parts}}, ContentStore(content).folder());
}

// Counts the reads of a file, each held by a fanotify permission event until
// it is counted, and requests `stop` as the `stopAt`th begins: the reader
// has then had no more of the file than the reads before it.
class StopAtRead {
 public:
  StopAtRead(const std::filesystem::path& file, int stopAt, std::stop_source stop)
      : events_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)),
        ended_(::eventfd(0, EFD_CLOEXEC)) {
    if (events_ < 0 || ended_ < 0 ||
        ::fanotify_mark(events_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      return;
    }
    watcher_ = std::thread([this, stopAt, stop = std::move(stop)] { watch(stopAt, stop); });
  }
  StopAtRead(const StopAtRead&) = delete;
  StopAtRead& operator=(const StopAtRead&) = delete;
  ~StopAtRead() {
    if (watcher_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(ended_, &one, sizeof(one));
      watcher_.join();
    }
    if (events_ >= 0) ::close(events_);
    if (ended_ >= 0) ::close(ended_);
  }

  bool active() const { return watcher_.joinable(); }
  int reads() const { return reads_.load(); }

 private:
  void watch(int stopAt, const std::stop_source& stop) {
    for (;;) {
      pollfd ready[2] = {{events_, POLLIN, 0}, {ended_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[1].revents != 0 || (ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t length = ::read(events_, buffer, sizeof(buffer));
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
           event = FAN_EVENT_NEXT(event, length)) {
        if (++reads_ == stopAt) stop.request_stop();
        const fanotify_response response{event->fd, FAN_ALLOW};
        [[maybe_unused]] const auto written = ::write(events_, &response, sizeof(response));
        ::close(event->fd);
      }
    }
  }

  int events_;
  int ended_;
  std::atomic<int> reads_{0};
  std::thread watcher_;
};

// A layer of many small files, cut short three quarters of the way in: an
// apply that went on would fail on it as damaged. A stop requested a
// quarter of the way in (as the read of that block begins) ends the apply
// at the next entry: at most the block that entry runs into is read after
// it. Nothing of the unpack is left.
TEST_F(Ext4UnpackTest, AStopEndsTheApplyBetweenEntries) {
  std::vector<testing::TarEntry> entries{testing::folder("many")};
  for (int i = 0; i < 20000; ++i) entries.push_back(testing::file("many/" + std::to_string(i), "x"));
  const std::string blob = testing::writeTar(entries, testing::TarCompression::none);
  const ImageRecord record = recordOfOneLayer(root_ / "content", static_cast<std::int64_t>(blob.size()));
  const auto layer = root_ / "content" / blobFileName(record.manifestFor(Platform::host()).layers.front().digest);
  std::ofstream(layer, std::ios::binary) << blob.substr(0, blob.size() * 3 / 4);

  // The apply reads its layer 64 KiB at a time.
  const int quarter = static_cast<int>(blob.size() / 4 / (1 << 16));
  std::stop_source stop;
  StopAtRead reading(layer, quarter, stop);
  ASSERT_TRUE(reading.active());
  try {
    Ext4Unpacker(kDeviceSize).unpack(record, Platform::host(), out(), "snapshot", stop.get_token());
    ADD_FAILURE() << "the unpack ran to its end";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), kUnpackStopped);
  }
  EXPECT_GE(reading.reads(), quarter);
  EXPECT_LE(reading.reads(), quarter + 1);
  EXPECT_EQ(outputEntries(), std::set<std::string>{});
}

// mke2fs that fails writing far more than a message holds: the unpack's
// failure quotes its status and the start of what it wrote, within a bound.
TEST_F(Ext4UnpackTest, AFailingMke2fsIsQuotedWithinABound) {
  const std::string blob = testing::writeTar({testing::file("one", "x")}, testing::TarCompression::none);
  const ImageRecord record = recordOfOneLayer(root_ / "content", static_cast<std::int64_t>(blob.size()));
  const auto layer = root_ / "content" / blobFileName(record.manifestFor(Platform::host()).layers.front().digest);
  std::ofstream(layer, std::ios::binary) << blob;
  const auto tools = root_ / "tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools / "mke2fs") << "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' e >&2\nexit 3\n";
  std::filesystem::permissions(tools / "mke2fs", std::filesystem::perms::owner_all);
  const std::string systemPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", (tools.string() + ":" + systemPath).c_str(), 1), 0);
  try {
    Ext4Unpacker(kDeviceSize).unpack(record, Platform::host(), out(), "snapshot");
    ADD_FAILURE() << "the unpack said done";
  } catch (const RuntimeError& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message.starts_with("mke2fs failed with status 3: eeee")) << message.substr(0, 100);
    EXPECT_LT(message.size(), 64u * 1024);
  }
  ::setenv("PATH", systemPath.c_str(), 1);
  EXPECT_EQ(outputEntries(), std::set<std::string>{});
}

}  // namespace
}  // namespace mirn::runtime
