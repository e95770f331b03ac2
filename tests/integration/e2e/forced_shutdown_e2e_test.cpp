// `mirn-launch --shutdown` for an engine that does not answer: it kills the
// engine and says so with a status of failure, and with --stop-containers
// the engine's containers do not outlive the command; for an engine whose
// start has not finished, it ends it without waiting for the start; and with
// no engine left, --stop-containers removes what the last one left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "e2e/demo_engine.h"
#include "folder_open_hook.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;

TEST(ForcedShutdownEndToEnd, AKilledEngineIsAFailureAndItsContainersAreStopped) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "owner", freeLoopbackPort());
  ASSERT_EQ(harness.ociContainers().size(), 1u);

  // Stopped, the engine answers nothing, its Shutdown call included.
  ASSERT_EQ(::kill(harness.enginePid(), SIGSTOP), 0);
  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string(), "--timeout", "2"},
      std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
  EXPECT_NE(shutdown.err.find("the engine did not end within 15 s of the Shutdown call and was killed; the "
                              "containers it left are stopped"),
            std::string::npos)
      << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), -1);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});

  // The next engine finds the app stopped.
  harness.startEngine();
  const control::PingReply ping = harness.configureAndPing();
  ASSERT_FALSE(ping.error) << *ping.error;
  const ProgramRun list = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(list.out.find("\"running\""), std::string::npos) << list.out;
}

// An engine that ended without a shutdown (killed, as a crash would) leaves
// its app's container running; with no engine running, the shutdown with
// --stop-containers removes it and everything else of the data root, says
// what it removed, and succeeds.
TEST(ForcedShutdownEndToEnd, WhatAKilledEngineLeftGoesWithTheShutdown) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "owner", freeLoopbackPort());
  const std::vector<std::string> containers = harness.ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  ASSERT_EQ(::kill(harness.enginePid(), SIGKILL), 0);
  EXPECT_EQ(harness.waitForEngine(), -1);
  ASSERT_EQ(harness.ociContainers(), containers);

  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()}, 120s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_NE(shutdown.out.find("removed container " + containers[0] + "\n"), std::string::npos) << describe(shutdown);
  EXPECT_NE(shutdown.out.find("removed network namespace mirn-"), std::string::npos) << describe(shutdown);
  EXPECT_NE(shutdown.out.find("removed address lease "), std::string::npos) << describe(shutdown);
  EXPECT_EQ(harness.leftovers(), std::vector<std::string>{});
}

// An engine whose start is held before it serves (here where it first lists
// its temporary folder, right after it took the data root's lock): the data
// root has no socket that answers, yet the shutdown reaches the engine, ends
// it within its timeout without waiting for the start, and removes the
// containers the engine before it left.
TEST(ForcedShutdownEndToEnd, TheShutdownEndsAnEngineWhoseStartHasNotFinished) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "owner", freeLoopbackPort());
  ASSERT_EQ(::kill(harness.enginePid(), SIGKILL), 0);
  EXPECT_EQ(harness.waitForEngine(), -1);
  ASSERT_EQ(harness.ociContainers().size(), 1u);

  harness.startEngine();
  FolderOpenHook hook(harness.temporaryFolder(), [] {}, FolderOpenHook::Opener::held);
  if (!hook.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  std::future<control::PingReply> ping =
      std::async(std::launch::async, [&harness] { return harness.configureAndPing(); });
  ASSERT_TRUE(hook.waitForOpen(60s));

  const auto began = std::chrono::steady_clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch",
      {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string(), "--timeout", "10"}, 120s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  // The timeout, and the clean-up's few runtime calls.
  EXPECT_LT(took, 60s);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  hook.release();
  try {
    const control::PingReply reply = ping.get();
    EXPECT_FALSE(reply.socketPath) << "an ended engine answered its ping";
  } catch (const std::exception&) {
  }
}

}  // namespace
}  // namespace mirn::testing
