/*
 * Feeds fixed mountinfo and cgroup texts to the mount table parser, the hybrid layout check and
 * the cgroup layout, so nothing here depends on how the host running the tests is mounted. Three
 * layouts recur: hybrid, v1 and v2, each a mount text with a cgroup text that belongs to it. A
 * layout is parsed from such a pair, and cgroup paths built with joinCgroupPath are then turned
 * into folders below the matching mount.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/linux/cgroups.h"
#include "runtime/linux/host_preparation.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

// A mountinfo line holds the mount and parent ids, the device, the root within the filesystem, the
// mount point and its options, then optional fields up to a lone "-", then type, source and super
// options. No line here has optional fields.
constexpr const char* kHybridMounts =
    "22 1 0:21 / / rw - ext4 /dev/vda rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
    "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// Each line is hierarchy id, controllers and path. The paths differ: only memory is in
// /process_api/06f8, and that is the path the layout test expects as the engine's own.
constexpr const char* kHybridCgroups =
    "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/06f8\n2:cpuacct:/\n1:cpu:/\n0::/\n";

// The usual v1 layout: cpu and cpuacct share one mount, with shared optional fields.
constexpr const char* kV1Mounts =
    "25 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 30 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 30 0:30 /lxc/a /sys/fs/cgroup/memory rw shared:14 - cgroup cgroup rw,memory\n";

// The memory mount shows the hierarchy from /lxc/a down, while this path is counted from the
// hierarchy's top, so the two overlap in /lxc/a.
constexpr const char* kV1Cgroups = "3:memory:/lxc/a/engine\n2:cpu,cpuacct:/lxc/a\n1:name=systemd:/\n";

constexpr const char* kV2Mounts =
    "25 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

constexpr const char* kV2Cgroups = "0::/system.slice/mirn.service\n";

TEST(MountTable, DecodesEscapesAndOptionalFields) {
  // The kernel writes a space as \040 and a backslash as \134, both octal. The two optional fields
  // move the type and source along, so they have to be found from the "-". A line that does not
  // parse is skipped and the good one kept.
  const auto entries = parseMountInfo(
      "36 25 0:5 / /run/my\\040dir rw,relatime shared:2 master:1 - tmpfs tmp\\134fs rw,size=10k\n"
      "broken line\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mountPoint, "/run/my dir");
  EXPECT_EQ(entries[0].fsType, "tmpfs");
  EXPECT_EQ(entries[0].source, "tmp\\fs");
  EXPECT_EQ(entries[0].superOptions, "rw,size=10k");
}

TEST(HostPreparation, DetectsTheHybridLayout) {
  struct Case {
    const char* name;
    std::string mounts;
    std::string controllers;
    bool hybrid;
  };
  // Only v1 hierarchies beside a cgroup2 mount that offers controllers count as hybrid. Cutting
  // the text at "41 " drops its last line, the cgroup2 mount, so the controllers text alone is not
  // enough; pure v2 has controllers but no v1 hierarchy.
  const Case cases[] = {
      {"hybrid with controllers", kHybridMounts, "hugetlb\n", true},
      {"hybrid without controllers", kHybridMounts, "\n", false},
      {"unified detached", std::string(kHybridMounts).substr(0, std::string(kHybridMounts).rfind("41 ")), "hugetlb",
       false},
      {"pure v1", kV1Mounts, "", false},
      {"pure v2", kV2Mounts, "cpu memory pids", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(isHybridCgroupLayout(item.mounts, item.controllers), item.hybrid) << item.name;
  }
}

TEST(CgroupLayout, FindsHierarchiesAndTheEnginesOwnCgroup) {
  struct Case {
    const char* name;
    const char* mounts;
    const char* cgroups;
    bool v2;
    std::string own;
    std::string memoryFolder;
    std::string cpuacctFolder;
    std::size_t hierarchies;
  };
  // The hybrid text counts 5: cpu, cpuacct, memory, pids and the named systemd, without the
  // cgroup2 mount. The v1 text counts 2, as cpu and cpuacct share a mount and its systemd
  // hierarchy is not mounted.
  const Case cases[] = {
      {"hybrid uses v1", kHybridMounts, kHybridCgroups, false, "/process_api/06f8",
       "/sys/fs/cgroup/memory/process_api/06f8/mirn-1/m2", "/sys/fs/cgroup/cpuacct/process_api/06f8/mirn-1/m2", 5},
      {"cpu,cpuacct and a mount root", kV1Mounts, kV1Cgroups, false, "/lxc/a/engine",
       "/sys/fs/cgroup/memory/engine/mirn-1/m2", "/sys/fs/cgroup/cpu,cpuacct/lxc/a/engine/mirn-1/m2", 2},
      {"v2", kV2Mounts, kV2Cgroups, true, "/system.slice/mirn.service",
       "/sys/fs/cgroup/system.slice/mirn.service/mirn-1/m2", "/sys/fs/cgroup/system.slice/mirn.service/mirn-1/m2", 1},
  };
  for (const auto& item : cases) {
    const auto layout = CgroupLayout::parse(item.mounts, item.cgroups);
    EXPECT_EQ(layout.isV2(), item.v2) << item.name;
    EXPECT_EQ(layout.ownPath(), item.own) << item.name;
    EXPECT_EQ(layout.hierarchies().size(), item.hierarchies) << item.name;
    const std::string path = joinCgroupPath(joinCgroupPath(layout.ownPath(), "mirn-1"), "m2");
    // The mount's root is taken off the path first: /lxc/a/engine/mirn-1/m2 under a memory mount
    // rooted at /lxc/a becomes engine/mirn-1/m2 below the mount point. The cpu,cpuacct mount is
    // rooted at /, so there the whole path stays.
    EXPECT_EQ(layout.folderFor("memory", path), item.memoryFolder) << item.name;
    EXPECT_EQ(layout.folderFor("cpuacct", path), item.cpuacctFolder) << item.name;
  }
}

TEST(CgroupLayout, ANamedHierarchyHoldsTheContainersCgroupsToo) {
  const auto layout = CgroupLayout::parse(kHybridMounts, kHybridCgroups);
  const auto folders = layout.foldersOf("/process_api/06f8/mirn-1");
  // Searched for and not compared as a list, so the order of the folders stays free.
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/sys/fs/cgroup/systemd/process_api/06f8/mirn-1"),
            folders.end());
}

TEST(CgroupLayout, NoHierarchiesMeansNoControllers) {
  const auto layout = CgroupLayout::parse("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "");
  EXPECT_TRUE(layout.hierarchies().empty());
  EXPECT_FALSE(layout.hasController("memory"));
  EXPECT_FALSE(layout.folderFor("memory", "/x").has_value());
}

TEST(CgroupPaths, JoinWithOneSlash) {
  EXPECT_EQ(joinCgroupPath("/", "mirn-1"), "/mirn-1");
  EXPECT_EQ(joinCgroupPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinCgroupPath("/a", ""), "/a");
  // Joining the root cgroup adds nothing, not even a trailing slash, so the result is the mount
  // point itself.
  EXPECT_EQ(joinCgroupPath("/sys/fs/cgroup/memory", "/"), "/sys/fs/cgroup/memory");
}

}  // namespace
}  // namespace mirn::runtime
