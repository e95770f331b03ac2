#include "engine/host/socket_directories.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "bind_mount.h"
#include "platform/logger.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t deadProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(SocketPaths, NamedAfterTheProcessAndItsStart) {
  const std::optional<std::uint64_t> started = processStartTime(::getpid());
  ASSERT_TRUE(started);
  const std::string name = "mirn-" + std::to_string(::getpid()) + "-" + std::to_string(*started);
  const SocketPaths paths = SocketPaths::forProcess("/tmp", ::getpid());
  EXPECT_EQ(paths.directory, "/tmp/" + name);
  EXPECT_EQ(paths.engineSocket, "/tmp/" + name + "/engine.sock");
  EXPECT_EQ(paths.fdSocket, "/tmp/" + name + "/engine-fd.sock");
  // Another process of this id would have started at another time.
  EXPECT_EQ(processStartTime(deadProcessId()), std::nullopt);
}

TEST(SocketPaths, AddressLimitCountsUtf8BytesAndTheNul) {
  // "é" takes two bytes: 48 of them are 96 bytes.
  std::string folder = "/";
  for (int index = 0; index < 48; ++index) folder += "\xC3\xA9";
  const std::string name = "/engine-fd.sock";  // 15 bytes
  ASSERT_EQ((folder + name).size(), 112u);
  EXPECT_FALSE(fitsSocketAddress(folder + name));
  const std::string at103 = "/" + std::string(87, 'a') + name;
  const std::string at104 = "/" + std::string(88, 'a') + name;
  ASSERT_EQ(at103.size(), 103u);
  EXPECT_TRUE(fitsSocketAddress(at103));
  EXPECT_FALSE(fitsSocketAddress(at104));
  // Two-byte characters count twice: 43 of them and 17 ASCII bytes make 103.
  std::string wide = "/";
  for (int index = 0; index < 43; ++index) wide += "\xC3\xA9";
  wide += "a" + name;
  ASSERT_EQ(wide.size(), 103u);
  EXPECT_TRUE(fitsSocketAddress(wide));
  EXPECT_FALSE(fitsSocketAddress(wide + "x"));
}

TEST(StaleSocketDirectories, RemovesOnlyOwnFoldersOfGoneProcesses) {
  testing::TestFolder folder;
  const pid_t dead = deadProcessId();
  const pid_t deadToo = deadProcessId();
  const pid_t deadThird = deadProcessId();
  struct Entry {
    std::string name;
    bool folder;
    bool stays;
  };
  std::vector<Entry> entries = {
      {"mirn-" + std::to_string(dead), true, false},
      {"mirn-+" + std::to_string(deadToo), true, false},
      {"mirn-" + std::to_string(::getpid()), true, true},
      {"mirn-" + std::to_string(::getppid()), true, true},
      // Named with the start time: gone, alive, and an id a later process
      // took over.
      {"mirn-" + std::to_string(deadProcessId()) + "-12", true, false},
      {SocketPaths::forProcess("", ::getpid()).directory.filename().string(), true, true},
      {"mirn-" + std::to_string(::getpid()) + "-" + std::to_string(*processStartTime(::getpid()) + 1), true, false},
      {"mirn-" + std::to_string(::getpid()) + "-x", true, true},
      {"mirn-abc", true, true},
      {"mirn-", true, true},
      {"mirn-validate-1A2B3C4D", true, true},
      {"mirn-99999999999", true, true},                    // beyond 32 bits
      {"mirn-" + std::to_string(deadThird), false, true},  // a plain file
  };
  for (const Entry& entry : entries) {
    if (entry.folder) {
      fs::create_directory(folder / entry.name);
      std::ofstream(folder / entry.name / "engine.sock").put('x');
    } else {
      std::ofstream(folder / entry.name).put('x');
    }
  }
  // A link named for a gone process, pointing at a folder that must stay.
  fs::create_directory(folder / "target");
  const pid_t deadLink = deadProcessId();
  fs::create_directory_symlink(folder / "target", folder / ("mirn-" + std::to_string(deadLink)));
  entries.push_back({"mirn-" + std::to_string(deadLink), false, true});
  entries.push_back({"target", true, true});
  // Another user's folder named for a gone process.
  if (::geteuid() == 0) {
    const std::string name = "mirn-" + std::to_string(deadProcessId());
    fs::create_directory(folder / name);
    ASSERT_EQ(::chown((folder / name).c_str(), 65534, 65534), 0);
    entries.push_back({name, true, true});
  }

  ::testing::internal::CaptureStderr();
  cleanupStaleSocketDirectories(folder.path(), ::geteuid(), Logger("software.quorvantic.Mirn.XPCService", "main"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (const Entry& entry : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / entry.name)), entry.stays) << entry.name;
    const bool logged = log.find("Cleaned up stale socket directory: " + entry.name + "\n") != std::string::npos;
    EXPECT_EQ(logged, !entry.stays) << entry.name << "\n" << log;
  }
  EXPECT_TRUE(fs::exists(folder / "target"));
}

// A stale folder with something mounted into it loses what it can, never
// what the mount holds, and the failure is logged.
TEST(StaleSocketDirectories, AMountInsideStaysWithWhatItHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TestFolder folder;
  testing::TestFolder disk;
  std::ofstream(disk / "kept.txt") << "kept";
  const fs::path stale = folder / ("mirn-" + std::to_string(deadProcessId()));
  fs::create_directories(stale / "mounted");
  std::ofstream(stale / "engine.sock").put('x');
  const testing::BindMount mount(disk.path(), stale / "mounted");
  ASSERT_TRUE(mount.mounted());

  ::testing::internal::CaptureStderr();
  cleanupStaleSocketDirectories(folder.path(), ::geteuid(), Logger("software.quorvantic.Mirn.XPCService", "main"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(fs::exists(disk / "kept.txt"));
  EXPECT_FALSE(fs::exists(stale / "engine.sock"));
  EXPECT_NE(log.find("Cannot clean up stale socket directory " + stale.filename().string()), std::string::npos)
      << log;
}

// The end of a failed start removes the engine's own socket folder, never
// one that failed the start's test of it.
TEST(OwnSocketDirectory, OnlyAPrivateFolderOfTheUserIsRemoved) {
  testing::TestFolder folder;
  const auto made = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(folder / name);
    std::ofstream(folder / name / "engine.sock").put('x');
    fs::permissions(folder / name, mode);
    return folder / name;
  };
  const fs::path own = made("own", fs::perms::owner_all);
  const fs::path open = made("open", fs::perms::all);
  fs::create_directory_symlink(own, folder / "link");
  removeOwnSocketDirectory(folder / "link", ::geteuid());
  EXPECT_TRUE(fs::exists(own / "engine.sock"));
  removeOwnSocketDirectory(open, ::geteuid());
  EXPECT_TRUE(fs::exists(open / "engine.sock"));
  removeOwnSocketDirectory(own, ::geteuid() + 1);
  EXPECT_TRUE(fs::exists(own / "engine.sock"));
  removeOwnSocketDirectory(own, ::geteuid());
  EXPECT_FALSE(fs::exists(own));
  removeOwnSocketDirectory(folder / "missing", ::geteuid());
}

TEST(StaleSocketDirectories, MissingTemporaryFolderIsNoFailure) {
  cleanupStaleSocketDirectories("/nonexistent/folder", ::geteuid(), Logger("s", "c"));
}

}  // namespace
}  // namespace mirn
