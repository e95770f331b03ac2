// Copies of sparse root filesystems on a real folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container_service/rootfs_copy.h"
#include "platform/file_contents.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace mirn {
namespace {

// The snapshot as the boot hands it to the copy: open for reading.
UniqueFd openForReading(const std::filesystem::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

namespace fs = std::filesystem;

constexpr off_t kMiB = 1024 * 1024;

class RootfsCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test runs that share the temporary folder out of each other's files.
    folder_ = fs::temp_directory_path() / ("mirn-rootfs-" + Uuid::random().text());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A sparse file of `size` bytes holding `extents` (offset, bytes) and holes elsewhere.
  fs::path sparseFile(const std::string& name, off_t size, const std::vector<std::pair<off_t, std::string>>& extents) {
    const auto path = folder_ / name;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd);
    // Setting the length first, with nothing written, makes the whole file one hole; the writes
    // below then fill only the ranges they touch.
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
    for (const auto& [offset, bytes] : extents) {
      EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    }
    // File systems may put off allocating blocks; syncing settles them, so that st_blocks can be
    // compared later.
    EXPECT_EQ(::fsync(fd.get()), 0);
    return path;
  }

  static std::string readAt(const fs::path& path, off_t offset, std::size_t length) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The filler is neither zero nor part of the test data, so bytes that a short read left out
    // would stand out.
    std::string bytes(length, '?');
    EXPECT_EQ(::pread(fd.get(), bytes.data(), length, offset), static_cast<ssize_t>(length));
    return bytes;
  }

  static struct stat statOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status;
  }

  fs::path rootfs() const { return folder_ / "containers" / "web" / "rootfs.ext4"; }
  OwnFolder webFolder() const { return OwnFolder::resolve(rootfs().parent_path()); }
  // The name a copy has until it is complete. It is in the same folder as the final one, and no
  // test expects it to outlast a call.
  fs::path partial() const { return folder_ / "containers" / "web" / "rootfs.ext4.partial"; }

  fs::path folder_;
};

TEST_F(RootfsCopyTest, AnExistingRootFilesystemIsKept) {
  const auto snapshot = sparseFile("snapshot", 64 * kMiB, {{0, "new image"}});
  fs::create_directories(rootfs().parent_path());
  // The text differs from the snapshot's, so the check below tells which of the two survived.
  std::ofstream(rootfs()) << "written by the container";

  EXPECT_FALSE(copyRootFilesystem(openForReading(snapshot), snapshot, webFolder(), "rootfs.ext4"));
  EXPECT_EQ(readFileContents(rootfs()), "written by the container");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(RootfsCopyTest, AnInterruptedCopyNeverCarriesTheFinalName) {
  const auto snapshot = sparseFile("snapshot", 64 * kMiB, {{0, "superblock"}, {32 * kMiB, "inode table"}});
  fs::create_directories(rootfs().parent_path());
  // The leftover must neither block the copy nor end up in it.
  std::ofstream(partial()) << "left by a crashed engine";

  std::vector<std::uint64_t> progress;
  // The callback throws at its first report, which stops the copy with data still to come; the
  // exception reaches the caller unchanged.
  EXPECT_THROW(copyRootFilesystem(openForReading(snapshot), snapshot, webFolder(), "rootfs.ext4",
                                  [&](std::uint64_t copied) {
                                    progress.push_back(copied);
                                    throw std::runtime_error("engine stopped");
                                  }),
               std::runtime_error);
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_FALSE(fs::exists(rootfs()));
  // Neither the leftover nor what this copy had written remains.
  EXPECT_FALSE(fs::exists(partial()));

  // The next boot copies afresh.
  EXPECT_TRUE(copyRootFilesystem(openForReading(snapshot), snapshot, webFolder(), "rootfs.ext4"));
  EXPECT_EQ(statOf(rootfs()).st_size, 64 * kMiB);
  // The second extent starts 32 MiB in, behind a long hole, so finding it there shows that the
  // copy kept offsets and did not close up the gaps.
  EXPECT_EQ(readAt(rootfs(), 32 * kMiB, 11), "inode table");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(RootfsCopyTest, AMissingSnapshotLeavesNothing) {
  fs::create_directories(rootfs().parent_path());
  // openForReading() does not check what open() returned, so the missing file is reported by the
  // copy, as a system_error.
  EXPECT_THROW(copyRootFilesystem(openForReading(folder_ / "gone"), folder_ / "gone", webFolder(), "rootfs.ext4"), std::system_error);
  EXPECT_FALSE(fs::exists(rootfs()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(RootfsCopyTest, HolesStayHolesInAGibibyteSnapshot) {
  const std::string block(kMiB, 'x');
  const std::string tail(4096, 'z');
  const off_t size = 1024 * kMiB;
  // About 2 MiB of data in 1 GiB. The second extent starts 4096 bytes past a MiB boundary, so it
  // straddles two MiB steps, and the last one ends at the file's last byte, where a copy that
  // stops short would show.
  const auto snapshot = sparseFile("snapshot", size, {{0, block}, {300 * kMiB + 4096, block}, {size - 4096, tail}});
  fs::create_directories(rootfs().parent_path());

  EXPECT_TRUE(copyRootFilesystem(openForReading(snapshot), snapshot, webFolder(), "rootfs.ext4"));

  const auto source = statOf(snapshot);
  const auto copy = statOf(rootfs());
  EXPECT_EQ(copy.st_size, size);
  // About what the source holds (a few MiB), nowhere near the full gibibyte.
  EXPECT_GE(copy.st_blocks, source.st_blocks / 2);
  // st_blocks counts units of 512 bytes. The data alone takes 4104 of them, which puts the limit
  // near 8272, about 4 MiB; a copy with its holes filled in would take 2097152.
  EXPECT_LE(copy.st_blocks, source.st_blocks * 2 + 64);
  EXPECT_EQ(readAt(rootfs(), 0, block.size()), block);
  EXPECT_EQ(readAt(rootfs(), 300 * kMiB + 4096, block.size()), block);
  EXPECT_EQ(readAt(rootfs(), size - 4096, tail.size()), tail);
  // Reading inside a hole gives zeros, so this offset must show no stray data.
  EXPECT_EQ(readAt(rootfs(), 600 * kMiB, 8), std::string(8, '\0'));
}

}  // namespace
}  // namespace mirn
