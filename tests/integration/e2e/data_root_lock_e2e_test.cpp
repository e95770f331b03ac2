// One engine per data root: a second launch for a root that an engine serves,
// through another control socket (as from a shell whose runtime folder
// differs), fails at once with the clear error, and the first engine's apps
// and links are not touched. A lock file that is not the engine's own is
// refused untouched, and the engine that refused it ends, so the launch
// after its removal starts a new engine at once. A launch that fails because
// the engine's control-socket lock cannot be taken names that cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "logic/control/control_socket.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

TEST(DataRootLockEndToEnd, ASecondEngineForTheRootRefusesAndTheFirstOnesAppKeepsRunning) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  engine.installHello("hello", "first", port);
  const std::vector<std::string> containers = harness.ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  const fs::path linked = fs::read_symlink(harness.dataRoot() / "engine.sock");

  const fs::path otherSocket = harness.temporaryFolder() / "other" / "c.sock";
  const auto launched = std::chrono::steady_clock::now();
  const ProgramRun second = harness.run("mirn-launch",
                                        {"--control-socket", otherSocket.string(), "--data-root",
                                         harness.dataRoot().string(), "--timeout",
                                         std::to_string(kLaunchBound.count())},
                                        kLaunchBound * 2);
  const auto took = std::chrono::steady_clock::now() - launched;
  EXPECT_NE(second.status, 0) << describe(second);
  EXPECT_NE(second.err.find("mirn-launch: The data root " + harness.dataRoot().string() +
                            " is in use by the engine on control socket " + harness.controlSocket().string()),
            std::string::npos)
      << describe(second);
  expectWithin("refusal of a second engine", took, kLaunchBound);
  // The second engine has ended: nothing answers on its socket.
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(10), [&] {
    try {
      control::ControlClient::connect(otherSocket.string());
      return false;
    } catch (const control::ControlSocketError&) {
      return true;
    }
  }));

  EXPECT_EQ(harness.ociContainers(), containers);
  EXPECT_NE(engine.page(port).find("first"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(harness.dataRoot() / "engine.sock"), linked);
  const ProgramRun list = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  EXPECT_NE(list.out.find("\"running\""), std::string::npos) << list.out;
}

// A lock file that is not the engine's own, and what the refusal says of it.
struct ForeignLockFile {
  friend void PrintTo(const ForeignLockFile& lock, std::ostream* out) { *out << lock.name; }
  std::string name;
  // Makes <data root>/engine.lock; `outside` is a file beside the data root
  // it may lead to.
  std::function<void(const fs::path& lock, const fs::path& outside)> make;
  std::string refusal;
};

class ForeignLockFileEndToEnd : public ::testing::TestWithParam<ForeignLockFile> {};

std::string contentOf(const fs::path& file) { return runtime::readTextFile(file.string()); }

TEST_P(ForeignLockFileEndToEnd, IsRefusedUntouchedAndTheNextLaunchAfterItsRemovalStarts) {
  const ForeignLockFile& foreign = GetParam();
  EngineHarness harness;
  // The tool finds the engine through the data root's socket link; the
  // harness puts the variable back when it goes.
  ::setenv("MIRN_PREFIX", harness.dataRoot().c_str(), 1);
  const fs::path lock = harness.dataRoot() / "engine.lock";
  const fs::path outside = harness.temporaryFolder() / "notes.txt";
  std::ofstream(outside) << "someone's notes\n";
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), past, 0), 0);
  fs::create_directories(harness.dataRoot());
  foreign.make(lock, outside);

  const auto launch = [&] {
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = harness.run("mirn-launch",
                                       {"--control-socket", harness.controlSocket().string(), "--data-root",
                                        harness.dataRoot().string(), "--log-file", harness.engineLog().string(),
                                        "--timeout", std::to_string(kLaunchBound.count())},
                                       kLaunchBound * 2);
    return std::make_pair(run, std::chrono::steady_clock::now() - started);
  };
  const auto [refused, refusedIn] = launch();
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("mirn-launch: The data root's lock file " + lock.string() + " " + foreign.refusal +
                             "; remove it and launch the engine again"),
            std::string::npos)
      << describe(refused);
  expectWithin("refusal of a foreign lock file", refusedIn, kLaunchBound);
  // The engine that refused it has ended, and left neither its control
  // socket nor its socket folder.
  EXPECT_EQ(processesOf("mirn-engine", harness.controlSocket().string()), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(harness.controlSocket())));
  for (const auto& entry : fs::directory_iterator(harness.temporaryFolder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("mirn-")) << entry.path();
  }
  // Nothing was written through the lock file.
  EXPECT_EQ(contentOf(outside), "someone's notes\n");
  struct stat status{};
  ASSERT_EQ(::stat(outside.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, past[1].tv_sec);

  fs::remove_all(lock);
  const auto [launched, launchedIn] = launch();
  ASSERT_EQ(launched.status, 0) << describe(launched) << "\n" << contentOf(harness.engineLog());
  expectWithin("launch after the lock file's removal", launchedIn, kLaunchBound);
  const ProgramRun list = harness.run("mirn", {"app", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(contentOf(outside), "someone's notes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignLockFileEndToEnd,
    ::testing::Values(
        ForeignLockFile{"symbolicLink",
                        [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
                        "is a symbolic link"},
        ForeignLockFile{"fifo",
                        [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
                        "is not a regular file"},
        ForeignLockFile{"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
                        "is a folder"},
        ForeignLockFile{"hardLinkToAFileElsewhere",
                        [](const fs::path& lock, const fs::path& outside) { fs::create_hard_link(outside, lock); },
                        "has other names (hard links)"}),
    [](const ::testing::TestParamInfo<ForeignLockFile>& info) { return info.param.name; });

// The engine's lock on its control socket cannot be taken (a link stands in
// its place): the failed launch names the cause the engine logged.
TEST(ControlSocketLockEndToEnd, AFailedLaunchNamesTheCauseTheEngineLogged) {
  EngineHarness harness;
  const fs::path lock = harness.controlSocket().string() + ".lock";
  fs::create_directories(harness.controlSocket().parent_path());
  fs::permissions(harness.controlSocket().parent_path(), fs::perms::owner_all);
  fs::create_symlink(harness.temporaryFolder() / "nowhere", lock);
  const ProgramRun launched = harness.run("mirn-launch", {"--control-socket", harness.controlSocket().string(),
                                                          "--data-root", harness.dataRoot().string(), "--log-file",
                                                          harness.engineLog().string(), "--timeout", "60"});
  EXPECT_EQ(launched.status, 1) << describe(launched);
  EXPECT_NE(launched.err.find("mirn-launch: the engine exited with status 1 before its control socket answered: " +
                              lock.string() + " is a symbolic link, not a regular file; see " +
                              harness.engineLog().string()),
            std::string::npos)
      << describe(launched);
  fs::remove(lock);
}

}  // namespace
}  // namespace mirn::testing
