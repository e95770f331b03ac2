// A container's teardown that cannot finish (a process keeps its working
// folder inside the app's root filesystem, in the engine's mount namespace,
// as an administrator's shell looking at it would) is a failure that names
// what stayed, and everything else of the container is released all the
// same: its address lease and network namespace go at once. A removal keeps
// the app listed and finishes once the holder has gone; a Shutdown that
// stops the containers ends the engine and fails, naming what is left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// A start, and a removal after it, fail naming the mount kept busy; the rest
// is released (once: the address freed may be another app's by the time the
// removal is tried again), and the removal succeeds once the mount is free.
TEST(BusyTeardownEndToEnd, ARemovalFailsNamingTheBusyMountAndReleasesTheRest) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const ProgramRun stop = engine.run({"app", "stop", "hello"});
  ASSERT_EQ(stop.status, 0) << describe(stop);
  const std::string mount = rootFilesystemMount(harness);
  ASSERT_FALSE(mount.empty());
  ASSERT_EQ(withPrefix(harness.leftovers(), "lease ").size(), 1u);
  ASSERT_EQ(withPrefix(harness.leftovers(), "network namespace ").size(), 1u);
  FolderHolder holder(harness, mount);
  ASSERT_TRUE(holder.holding());

  // A start must first remove what the last run left, and cannot.
  const ProgramRun start = engine.run({"app", "start", "hello"});
  EXPECT_EQ(start.status, 1) << describe(start);
  EXPECT_NE(start.err.find("Failed to start container web: cannot remove what its last run left: "),
            std::string::npos)
      << describe(start);
  EXPECT_NE(start.err.find("cannot unmount " + mount + ": Device or resource busy"), std::string::npos)
      << describe(start);

  ProgramRun removal = engine.run({"app", "remove", "--force", "hello"});
  EXPECT_EQ(removal.status, 1) << describe(removal);
  EXPECT_NE(removal.err.find("cannot unmount " + mount + ": Device or resource busy"), std::string::npos)
      << describe(removal);
  // Only the mount stays (in the engine's mount namespace, and in the
  // test's when the engine shares it), with its loop device and the folder
  // it is in.
  const std::vector<std::string> left = harness.leftovers();
  EXPECT_FALSE(left.empty());
  EXPECT_EQ(withPrefix(left, "mount " + mount), left);
  EXPECT_EQ(loopDevicesOf(harness).size(), 1u);
  const ProgramRun list = engine.run({"-o", "json", "app", "list"});
  EXPECT_NE(list.out.find("\"hello\""), std::string::npos) << describe(list);

  // The address hello's container had goes to the next app; the removal
  // tried again must not take it from that app.
  engine.installHello("next", "Ada", freeLoopbackPort());
  const std::vector<std::string> nextLease = withPrefix(harness.leftovers(), "lease ");
  ASSERT_EQ(nextLease.size(), 1u);

  holder.letGo();
  removal = engine.run({"app", "remove", "--force", "hello"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine.run({"-o", "json", "app", "list"}).out.find("\"hello\""), std::string::npos);
  EXPECT_EQ(withPrefix(harness.leftovers(), "lease "), nextLease);
  removal = engine.run({"app", "remove", "--force", "next"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(harness.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(loopDevicesOf(harness), std::vector<std::string>{});
}

TEST(BusyTeardownEndToEnd, AShutdownThatStopsTheContainersFailsNamingWhatIsLeft) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const std::string mount = rootFilesystemMount(harness);
  ASSERT_FALSE(mount.empty());
  FolderHolder holder(harness, mount);
  ASSERT_TRUE(holder.holding());

  const std::vector<std::string> arguments{"--shutdown", "--stop-containers", "--data-root",
                                           harness.dataRoot().string()};
  ProgramRun shutdown = harness.run("mirn-launch", arguments, std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
  EXPECT_NE(shutdown.err.find("cannot unmount " + mount + ": Device or resource busy"), std::string::npos)
      << describe(shutdown);
  EXPECT_NE(shutdown.err.find("(left: loop device /dev/loop"), std::string::npos) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  // The engine released the rest before it ended.
  const std::vector<std::string> left = harness.leftovers();
  EXPECT_EQ(withPrefix(left, "lease "), std::vector<std::string>{});
  EXPECT_EQ(withPrefix(left, "network namespace "), std::vector<std::string>{});
  EXPECT_EQ(withPrefix(left, "container "), std::vector<std::string>{});

  holder.letGo(&harness, true);
  shutdown = harness.run("mirn-launch", arguments, std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(loopDevicesOf(harness), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
