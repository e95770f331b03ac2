// Volumes, the container's own root filesystem across deletes, and the
// capabilities of the main process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "containers/container_support.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ContainerTest;

// Space the file takes on disk, not its length: a sparse image can have a large size and few
// blocks. A failed stat leaves the zeroed status, so a missing file counts as 0.
std::uint64_t allocatedBytes(const fs::path& file) {
  struct stat status{};
  ::stat(file.c_str(), &status);
  // st_blocks counts units of 512 bytes whatever the filesystem's block size: 8 of them are 4096
  // bytes.
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

TEST_F(ContainerTest, BindMountsWriteThroughOrAreReadOnly) {
  fs::create_directories(dataRoot_ / "data" / "rw");
  fs::create_directories(dataRoot_ / "data" / "ro");
  std::ofstream(dataRoot_ / "data" / "ro" / "seed") << "seeded\n";
  // The commands are joined by semicolons, so the refused write to /ro does not keep the shell
  // from going on.
  auto volumes = boot("volumes",
                      {"sh", "-c", "echo written > /rw/file; cat /ro/seed; echo nope > /ro/file; echo done"},
                      [this](ContainerConfiguration& configuration) {
                        configuration.mounts.push_back(Mount::bind((dataRoot_ / "data" / "rw").string(), "/rw", false));
                        configuration.mounts.push_back(Mount::bind((dataRoot_ / "data" / "ro").string(), "/ro", true));
                      });
  // Both streams closed means the shell is done, so the file on the host can be read without a
  // race.
  ASSERT_TRUE(volumes.out->waitClosed());
  ASSERT_TRUE(volumes.err->waitClosed());
  EXPECT_EQ(readTextFile((dataRoot_ / "data" / "rw" / "file").string()), "written\n");
  EXPECT_NE(volumes.out->text().find("seeded\n"), std::string::npos);
  // Both streams are searched, so the check does not depend on which one carries the shell's
  // complaint.
  EXPECT_NE((volumes.out->text() + volumes.err->text()).find("Read-only file system"), std::string::npos)
      << volumes.out->text() << volumes.err->text();
  EXPECT_FALSE(fs::exists(dataRoot_ / "data" / "ro" / "file"));
}

TEST_F(ContainerTest, TheRootFilesystemKeepsWhatWasWrittenAcrossDeletes) {
  // Created and started in separate steps, unlike a boot, so that the image is measured before the
  // container writes to it.
  auto writer = create("keeper", {"sh", "-c", "echo kept > /root-file"});
  const auto sizeBefore = allocatedBytes(writer.rootfs);
  writer.handle->create();
  writer.handle->start();
  ASSERT_TRUE(writer.out->waitClosed());
  manager_->deleteContainer("keeper");
  expectNothingLeft("keeper");

  // The same name with a command that only reads: "kept" can only come from the root filesystem of
  // the deleted container.
  auto reader = boot("keeper", {"cat", "/root-file"});
  ASSERT_TRUE(reader.out->waitClosed());
  EXPECT_EQ(reader.out->text(), "kept\n");
  manager_->deleteContainer("keeper");
  // Two runs and two deletes may add less than 64 MiB (67108864 bytes) of allocated blocks.
  EXPECT_LT(allocatedBytes(reader.rootfs) - sizeBefore, 64ull << 20);
}

// Device nodes of the root open nothing on the host; its setuid files and
// programs are the container's own and keep working.
TEST_F(ContainerTest, TheRootFilesystemIsMountedNodevOnly) {
  auto container = create("nodev", {"true"});
  // The root is already mounted in the bundle here, before the handle's own create or start, so
  // its flags can be read from the host.
  const std::string root = runtime_->host().bundleFor(ContainerHost::ociIdFor("nodev")) + "/rootfs";
  struct statvfs status{};
  ASSERT_EQ(::statvfs(root.c_str(), &status), 0);
  EXPECT_NE(status.f_flag & ST_NODEV, 0u);
  // One mask for three flags: a single one of them set makes the result nonzero.
  EXPECT_EQ(status.f_flag & (ST_NOSUID | ST_NOEXEC | ST_RDONLY), 0u);
  manager_->deleteContainer("nodev");
}

TEST_F(ContainerTest, CapabilitiesAreTheDefaultSetForRootAndNoneForOthers) {
  struct Case {
    const char* name;
    // Left empty, the configuration keeps the user it came with.
    std::optional<ProcessUser> user;
    const char* expected;
  };
  const Case cases[] = {
      {"caps-root", std::nullopt, "CapEff:\t00000000800405fb\n"},
      {"caps-www", ProcessUser{33, 33, std::nullopt, {50}}, "CapEff:\t0000000000000000\n"},
  };
  for (const auto& item : cases) {
    // grep runs without a shell as the main process, so /proc/self is that process and the mask is
    // its own.
    auto container = boot(item.name, {"grep", "CapEff", "/proc/self/status"},
                          [&item](ContainerConfiguration& configuration) {
                            if (item.user) configuration.process.user = *item.user;
                          });
    ASSERT_TRUE(container.out->waitClosed());
    EXPECT_EQ(container.out->text(), item.expected) << item.name;
  }
}

}  // namespace
}  // namespace mirn::runtime
