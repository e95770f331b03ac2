/*
 * Checks how memory and CPU figures are read from cgroup files of version 1 and 2, and how cgroup
 * folders are cleaned up. The layouts are parsed from made-up mount and membership texts that
 * point into a temporary folder, so ordinary files and folders play the part of the kernel's. Each
 * test first lays out that tree, then calls the reader or the cleanup on a path such as /mirn/c.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/errors.h"
#include "runtime/linux/cgroups.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;

class CgroupStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; SetUp also clears what
    // an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("mirn-cgroups-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The first text has the form of /proc/self/mountinfo, the second that of /proc/self/cgroup.
  // Each hierarchy gets its own folder under root_, the named systemd one too.
  CgroupLayout v1Layout() {
    return CgroupLayout::parse("1 0 0:1 / " + (root_ / "memory").string() + " rw - cgroup cgroup rw,memory\n" +
                                   "2 0 0:2 / " + (root_ / "cpuacct").string() + " rw - cgroup cgroup rw,cpuacct\n" +
                                   "3 0 0:3 / " + (root_ / "systemd").string() + " rw - cgroup cgroup rw,name=systemd\n",
                               "3:name=systemd:/\n2:memory:/\n1:cpuacct:/\n");
  }
  CgroupLayout v2Layout() {
    return CgroupLayout::parse("1 0 0:1 / " + root_.string() + " rw - cgroup2 cgroup2 rw\n", "0::/\n");
  }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path root_;
};

TEST_F(CgroupStatisticsTest, Version1) {
  struct Case {
    const char* name;
    std::optional<std::string> usage, stat, limit, cpu;
    ContainerStatistics expected;
  };
  // Memory is usage less inactive file pages, 1000000 - 400000 = 600000, and not below 0.
  // cpuacct.usage is in nanoseconds and the result in microseconds, so 2500000 becomes 2500.
  // 9223372036854771712 is the largest 64-bit value rounded down to a 4096-byte page, with which
  // version 1 says "no limit"; it reads as 0.
  const Case cases[] = {
      {"limited", "1000000", "cache 5\ntotal_inactive_file 400000\n", "67108864", "2500000",
       {MemoryStatistics{600000, 67108864}, CpuStatistics{2500}}},
      {"unlimited reads 0", "1000", "total_inactive_file 0\n", "9223372036854771712", "0",
       {MemoryStatistics{1000, 0}, CpuStatistics{0}}},
      {"inactive above usage floors at 0", "1000", "total_inactive_file 5000\n", "4096", std::nullopt,
       {MemoryStatistics{0, 4096}, std::nullopt}},
      {"no memory files", std::nullopt, std::nullopt, std::nullopt, "7000", {std::nullopt, CpuStatistics{7}}},
  };
  for (const auto& item : cases) {
    fs::remove_all(root_);
    const fs::path memory = root_ / "memory" / "mirn" / "c";
    const fs::path cpu = root_ / "cpuacct" / "mirn" / "c";
    // The folders exist even when a row has no files, so that a missing file yields an empty part
    // and not the error for a missing cgroup.
    fs::create_directories(memory);
    fs::create_directories(cpu);
    if (item.usage) write(memory / "memory.usage_in_bytes", *item.usage + "\n");
    if (item.stat) write(memory / "memory.stat", *item.stat);
    if (item.limit) write(memory / "memory.limit_in_bytes", *item.limit + "\n");
    if (item.cpu) write(cpu / "cpuacct.usage", *item.cpu + "\n");
    EXPECT_EQ(readCgroupStatistics(v1Layout(), "/mirn/c"), item.expected) << item.name;
  }
}

// Version 2 already counts CPU time in microseconds, so 1234 is taken as it is. Memory is 8192 -
// 2048 = 6144, and the word max reads as limit 0.
TEST_F(CgroupStatisticsTest, Version2) {
  const fs::path folder = root_ / "mirn" / "c";
  write(folder / "memory.current", "8192\n");
  write(folder / "memory.stat", "anon 4096\ninactive_file 2048\n");
  write(folder / "memory.max", "max\n");
  write(folder / "cpu.stat", "usage_usec 1234\nuser_usec 1000\n");
  EXPECT_EQ(readCgroupStatistics(v2Layout(), "/mirn/c"),
            (ContainerStatistics{MemoryStatistics{6144, 0}, CpuStatistics{1234}}));
  write(folder / "memory.max", "1048576\n");
  EXPECT_EQ(readCgroupStatistics(v2Layout(), "/mirn/c").memory, (MemoryStatistics{6144, 1048576}));
}

TEST_F(CgroupStatisticsTest, AMissingCgroupIsInvalidState) {
  try {
    readCgroupStatistics(v1Layout(), "/mirn/gone");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::invalidState);
  }
}

TEST_F(CgroupStatisticsTest, RemovesOnlyFoldersThatWereNotThere) {
  const auto layout = v1Layout();
  fs::create_directories(root_ / "memory" / "own");
  // This has to be taken before the runtime's folders are made, since whatever exists now is what
  // the cleanup must leave alone.
  const auto keep = existingCgroupFolders(layout, "/own");
  // The OCI runtime makes the cgroup in the named hierarchy too.
  for (const char* hierarchy : {"memory", "cpuacct", "systemd"}) {
    fs::create_directories(root_ / hierarchy / "own" / "mirn" / "c");
  }
  // A second container's folder keeps memory/own/mirn from being empty, so removal stops there.
  fs::create_directories(root_ / "memory" / "own" / "mirn" / "other");
  removeEmptyCgroups(layout, "/own/mirn/c", keep);
  EXPECT_TRUE(fs::exists(root_ / "memory" / "own" / "mirn" / "other"));
  EXPECT_FALSE(fs::exists(root_ / "memory" / "own" / "mirn" / "c"));
  for (const char* hierarchy : {"cpuacct", "systemd"}) {
    EXPECT_FALSE(fs::exists(root_ / hierarchy / "own")) << hierarchy;  // made by the runtime, so removed
    EXPECT_TRUE(fs::exists(root_ / hierarchy)) << hierarchy;
  }
}

}  // namespace
}  // namespace mirn::runtime
