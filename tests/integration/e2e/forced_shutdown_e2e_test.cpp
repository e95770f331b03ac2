// `mirn-launch --shutdown` for an engine that does not answer: it kills the
// engine and says so with a status of failure, and with --stop-containers
// the engine's containers do not outlive the command; for an engine whose
// start has not finished, it ends it without waiting for the start; and with
// no engine left, --stop-containers removes what the last one left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/held_start.h"
#include "folder_open_hook.h"
#include "registry/test_registry.h"
#include "runtime/linux/container_host.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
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
  EXPECT_NE(shutdown.err.find("the engine, whose Shutdown call was not answered within 2 s, did not end within 15 s "
                              "of SIGTERM and was killed; the containers it left are stopped"),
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
  const std::vector<std::string> containers = engine.crashWithHelloRunning("hello");
  ASSERT_EQ(containers.size(), 1u);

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
  ASSERT_EQ(engine.crashWithHelloRunning("hello").size(), 1u);

  HeldStart start(harness, harness.temporaryFolder());
  if (!start.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  ASSERT_TRUE(start.held());

  const auto began = std::chrono::steady_clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch",
      {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string(), "--timeout", "10"}, 120s);
  // The timeout, and the clean-up's few runtime calls.
  expectWithin("shutdown of an engine whose start has not finished", std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  const std::optional<control::PingReply> reply = start.release();
  EXPECT_FALSE(reply && reply->socketPath) << "an ended engine answered its ping";
}

// An engine held in its initialization (where it reads the instance order,
// after it made the data root's link): its Shutdown call does not wait for
// the start, nor for the call's timeout; the engine ends cleanly as on
// SIGTERM, and what it and the engine before it left goes.
TEST(ForcedShutdownEndToEnd, TheShutdownEndsAnEngineHeldInItsInitialization) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  ASSERT_EQ(engine.crashWithHelloRunning("hello").size(), 1u);
  const fs::path order = harness.dataRoot() / "mirn-order.json";
  ASSERT_TRUE(fs::exists(order));

  HeldStart start(harness, order);
  if (!start.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  ASSERT_TRUE(start.held());
  // The link leads to this engine's socket already.
  EXPECT_NE(fs::read_symlink(harness.dataRoot() / "engine.sock").string().find(
                "/mirn-" + std::to_string(harness.enginePid()) + "-"),
            std::string::npos);

  const auto began = std::chrono::steady_clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string(), "--timeout", "60"},
      120s);
  // An end as on SIGTERM and the clean-up's few runtime calls; a call that
  // waits for the start takes the 60 s of its timeout.
  expectWithin("shutdown of an engine held in its initialization", std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

// Two shutdowns at once after a crash: the second finds the first one's
// clean-up holding the data root (held here where it lists the bundles,
// after it took the root's lock), says so, waits for it, and ends as it does.
TEST(ForcedShutdownEndToEnd, ASecondCleanUpWaitsForTheFirstAndEndsAsItDoes) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  ASSERT_EQ(engine.crashWithHelloRunning("hello").size(), 1u);
  const fs::path bundles = runtime::LinuxRuntimeOptions{}.runRoot + "/" +
                           runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string()) + "/b";
  ASSERT_TRUE(fs::is_directory(bundles));

  FolderOpenHook hook(bundles, [] {}, FolderOpenHook::Opener::held);
  if (!hook.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  const std::vector<std::string> arguments{"--shutdown", "--stop-containers", "--data-root",
                                           harness.dataRoot().string()};
  const std::unique_ptr<RunningProgram> first = harness.start("mirn-launch", arguments);
  ASSERT_TRUE(hook.waitForOpen(60s));
  const std::unique_ptr<RunningProgram> second = harness.start("mirn-launch", arguments);
  EXPECT_TRUE(second->waitForOutput("waiting: The data root " + harness.dataRoot().string() +
                                        " is in use by mirn-engine --remove-leftovers",
                                    60s))
      << second->out() << second->err();
  hook.release();
  const std::optional<int> firstEnd = first->waitForExit(120s);
  const std::optional<int> secondEnd = second->waitForExit(120s);
  ASSERT_TRUE(firstEnd && secondEnd);
  EXPECT_EQ(*firstEnd, 0) << first->out() << first->err();
  EXPECT_EQ(*secondEnd, 0) << second->out() << second->err();
  EXPECT_EQ(harness.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
