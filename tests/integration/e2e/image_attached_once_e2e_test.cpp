// An app's root filesystem image is attached to one loop device at a time.
// One that an engine left attached (its mount kept busy in the engine's
// mount namespace when the engine ended, by a Shutdown or a crash) makes the
// next engine's start of the app fail naming the device, until whatever
// holds it has gone; it is never mounted a second time, and the image stays
// whole. A removal or a Shutdown whose loop device another process holds
// open says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

enum class EngineEnd { shutdown, killed };

// e2e_tests runs as root: e2fsck checks the image read-only, as it is once
// nothing mounts it.
void expectCleanImage(const EngineHarness& harness, const fs::path& image) {
  const ProgramRun check = harness.shell("/usr/sbin/e2fsck -fn '" + image.string() + "'", std::chrono::seconds(120));
  EXPECT_EQ(check.status, 0) << describe(check);
}

TEST(ImageAttachedOnceEndToEnd, AnImageLeftAttachedElsewhereIsNeverAttachedTwice) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("held", "Ada", freeLoopbackPort());
  const fs::path image = onlyAppFolder(harness) / "containers" / "web" / "rootfs.ext4";

  const struct {
    const char* end;
    EngineEnd how;
  } rows[] = {{"a Shutdown that stops the containers", EngineEnd::shutdown}, {"SIGKILL", EngineEnd::killed}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.end);
    FolderHolder holder(harness, rootFilesystemMount(harness));
    ASSERT_TRUE(holder.holding());
    if (row.how == EngineEnd::shutdown) {
      const ProgramRun shutdown =
          harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
                      std::chrono::seconds(120));
      EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
      EXPECT_EQ(harness.waitForEngine(), 0);
    } else {
      ASSERT_EQ(::kill(harness.enginePid(), SIGKILL), 0);
      EXPECT_EQ(harness.waitForEngine(), -1);
    }
    harness.startEngine();
    const control::PingReply ping = harness.configureAndPing();
    ASSERT_FALSE(ping.error) << *ping.error;

    ProgramRun start = engine.run({"app", "start", "held"});
    EXPECT_NE(start.status, 0) << describe(start);
    EXPECT_NE(start.err.find(image.string() + " is still attached to /dev/loop"), std::string::npos)
        << describe(start);
    EXPECT_NE(start.err.find(", mounted elsewhere: the start waits until it is released"), std::string::npos)
        << describe(start);
    EXPECT_EQ(loopDevicesOf(harness).size(), 1u);
    // The new engine's clean-up could not free it, and says so.
    EXPECT_TRUE(harness.engineLogShows("Could only mark leftover loop device /dev/loop"));

    holder.letGo(&harness, true);
    start = engine.run({"app", "start", "held"});
    EXPECT_EQ(start.status, 0) << describe(start);
    EXPECT_EQ(loopDevicesOf(harness).size(), 1u);
    const ProgramRun stop = engine.run({"app", "stop", "held"});
    ASSERT_EQ(stop.status, 0) << describe(stop);
    expectCleanImage(harness, image);
    start = engine.run({"app", "start", "held"});
    ASSERT_EQ(start.status, 0) << describe(start);
  }

  // Its loop device held open, the image outlives its unmount: the removal,
  // and the Shutdown after it, name the device; the removal ends once the
  // device is let go.
  const std::vector<std::string> devices = loopDevicesOf(harness);
  ASSERT_EQ(devices.size(), 1u);
  const std::unique_ptr<RunningProgram> holder =
      harness.startShell("exec 3</dev/" + devices.front() + " && echo ready && exec sleep 600");
  ASSERT_TRUE(holder->waitForOutput("ready", std::chrono::seconds(30))) << holder->err();
  ProgramRun removal = engine.run({"app", "remove", "--force", "held"});
  EXPECT_EQ(removal.status, 1) << describe(removal);
  EXPECT_NE(removal.err.find("the loop device /dev/" + devices.front() + " stays attached to " + image.string()),
            std::string::npos)
      << describe(removal);
  const ProgramRun shutdown =
      harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
                  std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
  EXPECT_NE(shutdown.err.find("the loop device /dev/" + devices.front() + " stays attached to " + image.string()),
            std::string::npos)
      << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);

  holder->signalAndWait(SIGKILL);
  harness.startEngine();
  const control::PingReply ping = harness.configureAndPing();
  ASSERT_FALSE(ping.error) << *ping.error;
  removal = engine.run({"app", "remove", "--force", "held"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(loopDevicesOf(harness), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
