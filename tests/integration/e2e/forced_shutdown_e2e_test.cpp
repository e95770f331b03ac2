// `mirn-launch --shutdown` for an engine that does not answer: it kills the
// engine and says so with a status of failure, and with --stop-containers
// the engine's containers do not outlive the command.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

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

}  // namespace
}  // namespace mirn::testing
