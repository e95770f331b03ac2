// Layers whose entries lie deep, name long paths or lead through many links,
// applied to a folder: the work and the descriptors grow with what the layer
// holds, a stop ends a lookup through links, and a path longer than the
// kernel names is refused before anything is made for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/unique_fd.h"
#include "platform/tree_removal.h"
#include "registry/link_mazes.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/layer_applier.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

class DeepLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::makeTemporaryFolder("mirn-deep-layer");
    fs::create_directory(tree());
  }
  // The tree may lie deeper than a path the kernel takes at once.
  void TearDown() override {
    const UniqueFd parent(::open(folder_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    removeTreeIn(parent.get(), folder_.filename());
  }

  fs::path tree() const { return folder_ / "tree"; }

  // The work the apply did: what its lookups walked and its clearing
  // looked through.
  struct Applied {
    std::uint64_t partsWalked;
    std::uint64_t namesCleared;
  };
  Applied apply(const std::vector<TarEntry>& entries, std::stop_token stop = {}) {
    return applyTar(testing::writeTar(entries, testing::TarCompression::none), std::move(stop));
  }
  Applied applyTar(const std::string& bytes, std::stop_token stop = {}) {
    const auto layer = folder_ / "layer.tar";
    std::ofstream(layer, std::ios::binary) << bytes;
    LayerApplier applier(tree());
    applier.apply(layer, "application/vnd.oci.image.layer.v1.tar", std::move(stop));
    return {applier.partsWalked(), applier.namesCleared()};
  }

  // The bytes of the file at `path` below the tree, opened part by part.
  std::string read(const std::string& path) const { return read(cleanComponents(path)); }
  std::string read(const std::vector<std::string>& parts) const {
    UniqueFd current(::open(tree().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      current = UniqueFd(::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current) return "(no folder " + std::to_string(i) + ")";
    }
    const UniqueFd file(::openat(current.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return "(no file)";
    std::string bytes(64, '\0');
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(file.get(), bytes.data(), bytes.size()))));
    return bytes;
  }

  fs::path folder_;
};

// Each entry's lookup goes on from where the one before it led: the parts
// walked grow with the entries, not with their depth.
TEST_F(DeepLayerTest, AppliesATreeOf1800LevelsWithWorkLinearInItsEntries) {
  std::vector<TarEntry> entries;
  std::string path;
  std::vector<std::string> parts;
  for (int level = 0; level < 1800; ++level) {
    path += (level == 0 ? "" : "/") + std::string("a");
    parts.push_back("a");
    entries.push_back(testing::folder(path));
  }
  entries.push_back(testing::file(path + "/end.txt", "deepest\n"));
  // A link among the parents, then an entry through it.
  entries.push_back(testing::symlink("short", path.substr(0, 19)));
  entries.push_back(testing::file("short/through.txt", "through\n"));
  parts.push_back("end.txt");

  const auto applied = apply(entries);

  EXPECT_EQ(read(parts), "deepest\n");
  EXPECT_EQ(read({"a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "through.txt"}), "through\n");
  EXPECT_LE(applied.partsWalked, 2 * entries.size()) << entries.size() << " entries";
}

// Each opaque marker of a layer clears what lower layers left in its folder;
// one marker after another finds nothing more to clear there.
TEST_F(DeepLayerTest, OpaqueMarkersCostWorkInProportionToTheLayer) {
  apply({testing::file("lower/old.txt", "old\n")});
  std::vector<TarEntry> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back(testing::file("lower/new-" + std::to_string(i), ""));
  for (int i = 0; i < 3000; ++i) entries.push_back(testing::file(".wh..wh..opq", ""));

  const auto applied = apply(entries);

  EXPECT_FALSE(fs::exists(tree() / "lower" / "old.txt"));
  EXPECT_TRUE(fs::exists(tree() / "lower" / "new-2999"));
  EXPECT_LE(applied.namesCleared, entries.size()) << entries.size() << " entries";
}

// Every whiteout of the layer looks through L0, a chain of 40 links of 4 KB
// each: the chain is walked once while nothing on it changes, so the parts
// walked grow with the layer, not with its entries times its links.
TEST_F(DeepLayerTest, EntriesThroughALongChainOfLinksCostWorkInProportionToTheLayer) {
  struct Run {
    std::size_t bytes;
    std::uint64_t parts;
  };
  std::vector<Run> runs;
  for (const int entries : {1000, 100000}) {
    fs::remove_all(tree());
    fs::create_directory(tree());
    const auto layer = testing::writeTar(testing::longLinkChainLayer(entries), testing::TarCompression::none);
    const auto parts = applyTar(layer).partsWalked;
    EXPECT_TRUE(fs::is_directory(tree() / "a")) << entries;
    EXPECT_LE(parts, layer.size()) << entries;
    runs.push_back({layer.size(), parts});
  }
  EXPECT_LE(runs[1].parts * runs[0].bytes, runs[0].parts * runs[1].bytes)
      << runs[0].parts << " parts for " << runs[0].bytes << " bytes, " << runs[1].parts << " for " << runs[1].bytes;
}

// Entries that take turns through two chains of 40 links each find nothing
// to start from: past the parts the layer's bytes allow, it is refused,
// by name, long before its end.
TEST_F(DeepLayerTest, ALayerWhoseLookupsWalkFarMoreThanItsBytesIsRefusedNamingIt) {
  auto entries = testing::longLinkChainLayer(0);
  for (int entry = 0; entry < 100000; ++entry) {
    entries.push_back(testing::file((entry % 2 == 0 ? "L0" : "L1") + std::string("/.wh.none") + std::to_string(entry), ""));
  }
  const auto layer = folder_ / "layer.tar";
  const auto bytes = testing::writeTar(entries, testing::TarCompression::none);
  std::ofstream(layer, std::ios::binary) << bytes;
  try {
    LayerApplier(tree()).apply(layer, "application/vnd.oci.image.layer.v1.tar");
    ADD_FAILURE() << "applied";
  } catch (const RuntimeError& error) {
    const std::string message = error.what();
    EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument);
    EXPECT_NE(message.find("The layer layer.tar costs too much to apply"), std::string::npos) << message;
    // Applied to its end, each of its 100,000 entries would walk some 32,000
    // parts: the refusal comes within its first tenth.
    const auto read = message.find(" in its first ");
    ASSERT_NE(read, std::string::npos) << message;
    EXPECT_LT(std::stoull(message.substr(read + 14)), bytes.size() / 10) << message << " of " << bytes.size();
  }
}

// The soft limit of open descriptors lowered for a scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{soft, saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Each link of the chain leads back down the 1,000 levels: a lookup holds one
// descriptor a level of where it stands, never one a level a link.
TEST_F(DeepLayerTest, AChainOfLinksInAFolder1000LevelsDeepNeedsTheDescriptorsOfOnePath) {
  const auto entries = testing::deepLinkChainLayer(1000, 39);
  {
    const DescriptorLimit limit(1024);
    apply(entries);
  }
  EXPECT_EQ(read(testing::deepLinkChainFile(1000, 39)), "at the end of the chain\n");
}

// Without a stop, the walk resolves the branches with two links; with one,
// it ends at the first link it would follow and before the first folder it
// would make.
TEST_F(DeepLayerTest, AStopEndsALookupAtItsFirstLinkOrNewFolder) {
  auto entries = testing::branchingLinksLayer(30);
  entries.pop_back();  // the file through the branches
  apply(entries);

  struct Case {
    std::vector<std::string> path;
    bool create;
  };
  const Case cases[] = {{{"F", "B0"}, true}, {{"F", "C7"}, false}, {{"new"}, true}};
  const RootedDirectory root(tree());
  for (const auto& [path, create] : cases) {
    std::stop_source stop;
    stop.request_stop();
    LandedPlace places;
    FolderWalk walk(root, places, stop.get_token());
    try {
      walk.open(path, create);
      ADD_FAILURE() << path.front() << ": opened";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), kUnpackStopped) << path.front();
    }
  }
  EXPECT_FALSE(fs::exists(tree() / "new"));
  EXPECT_FALSE(fs::exists(tree() / "d1" / "F"));

  LandedPlace places;
  FolderWalk walk(root, places);
  EXPECT_EQ(walk.open({"F", "B0"}, true).place.path(), "d1/F/B1/U/C1/U");
}

// A whiteout of one entry may remove a lower layer's folder of any size: a
// stop requested once the removal has begun ends it, and the apply, at the
// next file.
TEST_F(DeepLayerTest, AStopEndsTheRemovalOfAWhiteout) {
  const auto big = tree() / "big";
  fs::create_directory(big);
  {
    const UniqueFd folder(::open(big.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 30000; ++i) {
      ::close(::openat(folder.get(), std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    }
  }
  struct stat before{};
  ASSERT_EQ(::stat(big.c_str(), &before), 0);

  std::stop_source stop;
  std::atomic<bool> applying = true;
  // The folder changes with the removal's first unlink.
  std::jthread watcher([&] {
    struct stat now{};
    while (applying && ::stat(big.c_str(), &now) == 0 && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
    }
    stop.request_stop();
  });
  try {
    apply({testing::file(".wh.big", "")}, stop.get_token());
    ADD_FAILURE() << "applied";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), kUnpackStopped);
  }
  applying = false;
  EXPECT_TRUE(fs::exists(big) && !fs::is_empty(big)) << "the removal went on to its end";
}

// As the kernel, a lookup follows at most 40 links, all of them counted
// together however they nest.
TEST_F(DeepLayerTest, ALookupPastFortyLinksFailsNamingTheEntrysFolder) {
  std::vector<TarEntry> entries{testing::symlink("loop", "loop")};
  for (int link = 0; link < 41; ++link) {
    entries.push_back(testing::symlink("l" + std::to_string(link), "l" + std::to_string(link + 1)));
  }
  for (const std::string through : {"loop", "l0"}) {
    auto layer = entries;
    layer.push_back(testing::file(through + "/f", "f\n"));
    try {
      apply(layer);
      ADD_FAILURE() << through << ": applied";
    } catch (const RuntimeError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("./" + through + ": more than 40 symbolic links"), std::string::npos) << text;
    }
  }
}

TEST_F(DeepLayerTest, APathLongerThanTheKernelNamesIsRefusedBeforeAnythingIsMade) {
  std::string tooLong;
  while (tooLong.size() < 5000) tooLong += "b/";
  tooLong += "x";
  TarEntry hardLink{"link", TarEntry::Kind::hardlink};
  hardLink.linkTarget = tooLong;
  struct Case {
    std::string name;
    TarEntry entry;
  };
  const Case cases[] = {{"file", testing::file(tooLong, "x\n")}, {"hard link", hardLink}};
  for (const auto& item : cases) {
    try {
      apply({item.entry});
      ADD_FAILURE() << item.name << ": applied";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << item.name;
      EXPECT_NE(std::string(error.what()).find("longer than 4095 bytes"), std::string::npos)
          << item.name << ": " << error.what();
    }
    EXPECT_TRUE(fs::is_empty(tree())) << item.name;
  }
}

}  // namespace
}  // namespace mirn::runtime
