// What ends a start or an install that waits long: a health check that never
// passes, and the unpack of a layer of many small files. A stop, the
// engine's shutdown and a removal each end the wait at once and return
// within their containers' own stop time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/demo_engine.h"
#include "e2e/many_files_images.h"

namespace mirn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The instance "failing" of the template whose check never passes, its start
// under way in a `mirn app start` of its own, waiting for its checks.
class FailingCheckEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramRun installed = engine.run({"catalog", "install", "failing-check", "--name", "failing", "--no-start"});
    ASSERT_EQ(installed.status, 0) << describe(installed);
    start = engine.harness().start("mirn", {"app", "start", "failing"});
    ASSERT_TRUE(engine.harness().engineLogShows("Waiting for web health checks..."));
  }

  DemoEngine engine{{}, {std::filesystem::path(MIRN_E2E_CATALOG)}};
  std::unique_ptr<RunningProgram> start;
};

TEST_F(FailingCheckEndToEnd, AStopEndsTheStartWithoutWaitingForTheCheck) {
  const Clock::time_point began = Clock::now();
  const ProgramRun stopped = engine.run({"app", "stop", "failing"});
  expectWithin("stop during a failing check", Clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  // The start ends with it, cancelled: a failure.
  EXPECT_NE(start->signalAndWait(0), 0);
  EXPECT_EQ(engine.harness().ociContainers(), std::vector<std::string>{});
}

TEST_F(FailingCheckEndToEnd, AShutdownStoppingContainersEndsTheStartAndLeavesNoContainer) {
  EngineHarness& harness = engine.harness();
  const Clock::time_point began = Clock::now();
  const ProgramRun ended = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
      std::chrono::seconds(90));
  // Up to 3.1 s beside busy loops.
  expectWithin("shutdown during a failing check", Clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(ended.status, 0) << describe(ended);
  harness.waitForEngine();
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

// The install's unpack of a layer of 200,000 files takes many seconds; a
// forced removal during it (which stops the instance first, and that stop
// returns at once) ends it and returns at once.
TEST(ManyFilesEndToEnd, AForcedRemovalDuringTheUnpackReturnsAtOnce) {
  pushManyFilesImages(demoRegistryHost(), 200000, {"many-files"});
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  EngineHarness& harness = engine.harness();
  const auto install = harness.start("mirn", {"catalog", "install", "many-files", "--name", "many", "--no-start"});
  ASSERT_TRUE(harness.engineLogShows("many-files:1, unpacking to: "));

  const Clock::time_point began = Clock::now();
  const ProgramRun removed = engine.run({"app", "remove", "many", "--force"});
  expectWithin("forced removal during an unpack of 200,000 files", Clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(removed.status, 0) << describe(removed);
  EXPECT_TRUE(harness.engineLogShows("The image unpack was cancelled"));
  const ProgramRun listed = engine.run({"app", "list"});
  EXPECT_EQ(listed.status, 0) << describe(listed);
  EXPECT_EQ(listed.out.find("many"), std::string::npos) << describe(listed);
  // The install ends with it.
  install->signalAndWait(0);
}

}  // namespace
}  // namespace mirn::testing
