// `mirn app remove` removes only what the app owns: a disk the user mounted
// into an app's data keeps every file, and a removal that cannot finish (a
// mount point, a locked file) leaves the app listed with its instance file,
// also after the engine restarts, until a second removal finishes it once
// the cause is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

bool listed(const DemoEngine& engine, const std::string& name) {
  const ProgramRun list = engine.run({"-o", "json", "app", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  return list.out.find("\"" + name + "\"") != std::string::npos;
}

// A command run in the mount namespace of the running engine: on hosts with
// the hybrid cgroup layout the engine has one of its own (a slave of the
// host's), so what the host mounts reaches it too, but only mounts made
// there can be taken away from it again.
ProgramRun inEngineMounts(const EngineHarness& harness, const std::string& command) {
  return harness.shell("nsenter -t " + std::to_string(harness.enginePid()) + " -m -- " + command);
}

// A folder bound into the engine's view of the data root, unbound at the
// latest when the test ends.
class MountInEngine {
 public:
  MountInEngine(const EngineHarness& harness, const fs::path& source, const fs::path& target)
      : harness_(harness), target_(target) {
    const ProgramRun mounted = inEngineMounts(harness, "mount --bind " + source.string() + " " + target.string());
    mounted_ = mounted.status == 0;
    EXPECT_TRUE(mounted_) << describe(mounted);
  }
  ~MountInEngine() { unmount(); }
  MountInEngine(const MountInEngine&) = delete;
  MountInEngine& operator=(const MountInEngine&) = delete;

  bool mounted() const { return mounted_; }
  void unmount() {
    if (!mounted_) return;
    const ProgramRun unmounted = inEngineMounts(harness_, "umount " + target_.string());
    EXPECT_EQ(unmounted.status, 0) << describe(unmounted);
    mounted_ = false;
  }

 private:
  const EngineHarness& harness_;
  fs::path target_;
  bool mounted_ = false;
};

TEST(AppRemovalEndToEnd, AFolderMountedIntoAnAppsDataKeepsEveryFile) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("mounted", "Ada", freeLoopbackPort());
  const fs::path app = onlyAppFolder(harness);
  ASSERT_TRUE(fs::is_directory(app / "data" / "www")) << app;

  const fs::path disk = harness.temporaryFolder() / "disk";
  fs::create_directories(disk);
  std::ofstream(disk / "photo-1.jpg") << "the user's first";
  std::ofstream(disk / "photo-2.jpg") << "the user's second";
  const fs::path mountPoint = app / "data" / "www" / "disk";
  fs::create_directories(mountPoint);
  MountInEngine mount(harness, disk, mountPoint);
  ASSERT_TRUE(mount.mounted());

  ProgramRun removal = engine.run({"app", "remove", "--force", "mounted"});
  EXPECT_TRUE(fs::exists(disk / "photo-1.jpg"));
  EXPECT_TRUE(fs::exists(disk / "photo-2.jpg"));
  if (removal.status == 0) {
    EXPECT_FALSE(listed(engine, "mounted"));
  } else {
    EXPECT_NE(removal.err.find(mountPoint.string()), std::string::npos) << describe(removal);
    EXPECT_TRUE(listed(engine, "mounted"));
    EXPECT_TRUE(fs::exists(app / "mirn-compose.yml"));
  }

  mount.unmount();
  if (listed(engine, "mounted")) {
    removal = engine.run({"app", "remove", "--force", "mounted"});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
  EXPECT_FALSE(listed(engine, "mounted"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
  EXPECT_TRUE(fs::exists(disk / "photo-1.jpg"));
  EXPECT_TRUE(fs::exists(disk / "photo-2.jpg"));
}

// A file locked with chattr +i, cleared at the latest when the test ends.
class LockedFile {
 public:
  LockedFile(const EngineHarness& harness, fs::path file) : harness_(harness), file_(std::move(file)) {
    std::ofstream(file_) << "locked";
    const ProgramRun locked = harness_.shell("chattr +i " + file_.string());
    locked_ = locked.status == 0;
    if (!locked_) failure_ = describe(locked);
  }
  ~LockedFile() { unlock(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool locked() const { return locked_; }
  const std::string& failure() const { return failure_; }
  void unlock() {
    if (!locked_) return;
    const ProgramRun unlocked = harness_.shell("chattr -i " + file_.string());
    EXPECT_EQ(unlocked.status, 0) << describe(unlocked);
    locked_ = false;
  }

 private:
  const EngineHarness& harness_;
  fs::path file_;
  bool locked_ = false;
  std::string failure_;
};

TEST(AppRemovalEndToEnd, ALockedFileKeepsTheAppListedAcrossARestartUntilItIsUnlocked) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("locked", "Ada", freeLoopbackPort());
  const fs::path app = onlyAppFolder(harness);
  ASSERT_TRUE(fs::exists(app / "data" / "www" / "index.html")) << app;

  // The data root lies in the harness's folder under /tmp: the flag needs a
  // file system that keeps it, such as ext4.
  const fs::path lockedPath = app / "data" / "www" / "locked.txt";
  LockedFile lockedFile(harness, lockedPath);
  if (!lockedFile.locked()) GTEST_SKIP() << "the data root's file system keeps no immutable flag: " << lockedFile.failure();

  ProgramRun removal = engine.run({"app", "remove", "--force", "locked"});
  EXPECT_EQ(removal.status, 1) << describe(removal);
  EXPECT_NE(removal.err.find(lockedPath.string()), std::string::npos) << describe(removal);
  EXPECT_TRUE(listed(engine, "locked"));
  EXPECT_TRUE(fs::exists(app / "mirn-compose.yml"));
  EXPECT_FALSE(fs::exists(app / "data" / "www" / "index.html"));

  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
      std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  harness.waitForEngine();
  harness.startEngine();
  const control::PingReply ping = harness.configureAndPing();
  ASSERT_FALSE(ping.error) << *ping.error;
  EXPECT_TRUE(listed(engine, "locked"));
  EXPECT_TRUE(fs::exists(app / "mirn-compose.yml"));

  lockedFile.unlock();
  removal = engine.run({"app", "remove", "--force", "locked"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_FALSE(listed(engine, "locked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
}

}  // namespace
}  // namespace mirn::testing
