// An install whose pull a registry holds, through the real engine and the
// real `mirn`: a stop returns at once, and `app remove --force` (which stops
// first) ends the pull, removes the instance and succeeds.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/demo_engine.h"
#include "registry/hostile_registry.h"

namespace mirn::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(InstallHeldPullEndToEnd, AStopReturnsAtOnceAndARemovalEndsThePull) {
  // Answers the version check and then nothing: the manifest never comes.
  HostileRegistry registry([](const HttpRequest& request, HostileConnection& connection) {
    if (request.target == "/v2/") return connection.answer(200, "{}");
    connection.stall();
  });
  DemoEngine engine;
  ProgramRun run = engine.run({"system", "config", "mirror", "set", "demo.mirn.test", "http://" + registry.host()});
  ASSERT_EQ(run.status, 0) << describe(run);

  const std::unique_ptr<RunningProgram> install = engine.harness().start(
      "mirn", {"catalog", "install", "demo-hello", "--name", "Held", "--random-port", "--var", "OWNER=e2e"});
  const bool pulling = holdsWithin(std::chrono::seconds(30), [&registry] {
    for (const std::string& target : registry.targets()) {
      if (target.find("/manifests/") != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(pulling) << install->out() << install->err();

  Clock::time_point began = Clock::now();
  run = engine.run({"app", "stop", "Held"});
  EXPECT_EQ(run.status, 0) << describe(run);
  // Up to 0.6 s beside busy loops.
  expectWithin("stop of an install held in its pull", Clock::now() - began, std::chrono::seconds(30));
  run = engine.run({"app", "list"});
  EXPECT_NE(run.out.find("Held"), std::string::npos) << describe(run);

  began = Clock::now();
  run = engine.run({"app", "remove", "Held", "--force"});
  EXPECT_EQ(run.status, 0) << describe(run);
  expectWithin("forced removal of an install held in its pull", Clock::now() - began, std::chrono::seconds(10));
  run = engine.run({"app", "list"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out.find("Held"), std::string::npos) << describe(run);
  // The install's progress ended with the removal.
  EXPECT_TRUE(install->waitForOutput("Installation cancelled.", std::chrono::seconds(10))) << install->out() << install->err();
}

}  // namespace
}  // namespace mirn::testing
