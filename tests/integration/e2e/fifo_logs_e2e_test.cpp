// A FIFO where the engine or the launcher appends a log of its own: nothing
// waits on it. The app's boot log is written through the descriptor the
// engine opened, so a FIFO put in its place later holds up no stop or
// shutdown, and one found at a start fails the start naming it. A FIFO in
// place of the launcher's engine log fails `mirn-launch` and its shutdown
// naming it, within their time limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Each step takes seconds; a step that waits on the FIFO never ends.
constexpr seconds kStepBound{30};

void plantFifo(const fs::path& file) {
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

TEST(FifoLogsEndToEnd, AFifoAtAnAppsBootLogHoldsUpNothingAndFailsTheStartNamingIt) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const fs::path bootLog = onlyAppFolder(harness) / "containers" / "web" / "bootlog.log";
  ASSERT_TRUE(fs::is_regular_file(bootLog));

  const auto timed = [&](const std::string& step, const std::vector<std::string>& arguments) {
    const auto began = Clock::now();
    ProgramRun run = engine.run(arguments);
    expectWithin(step, Clock::now() - began, kStepBound);
    return run;
  };

  plantFifo(bootLog);
  ProgramRun run = timed("stop over a FIFO planted at the boot log", {"app", "stop", "hello"});
  EXPECT_EQ(run.status, 0) << describe(run);

  run = timed("start with a FIFO at the boot log", {"app", "start", "hello"});
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find(bootLog.string() + " is a FIFO, not a regular file"), std::string::npos) << describe(run);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  run = timed("stop after the failed start", {"app", "stop", "hello"});
  EXPECT_EQ(run.status, 0) << describe(run);

  fs::remove(bootLog);
  run = timed("start with the boot log removed", {"app", "start", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(fs::is_regular_file(bootLog));
  plantFifo(bootLog);
  const auto began = Clock::now();
  run = harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()});
  expectWithin("shutdown over a FIFO planted at the boot log", Clock::now() - began, kStepBound);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

TEST(FifoLogsEndToEnd, AFifoAtTheLaunchersEngineLogFailsTheLaunchAndTheShutdownNamingIt) {
  EngineHarness harness;
  const fs::path folder = harness.stateFolder() / "software.quorvantic.Mirn";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path log = folder / "mirn-engine.log";
  plantFifo(log);
  const std::string root = harness.dataRoot().string();
  // A data root to clean up: the shutdown runs the clean-up, logging to the
  // engine log, when no engine serves it.
  fs::create_directories(root);

  const struct {
    const char* step;
    std::vector<std::string> arguments;
  } steps[] = {
      {"launch", {"--control-socket", harness.controlSocket().string(), "--data-root", root, "--timeout", "5"}},
      {"shutdown", {"--shutdown", "--stop-containers", "--data-root", root, "--timeout", "5"}},
  };
  for (const auto& step : steps) {
    const auto began = Clock::now();
    const ProgramRun run = harness.run("mirn-launch", step.arguments);
    expectWithin(std::string(step.step) + " with a FIFO at the engine log", Clock::now() - began, kStepBound);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find(log.string() + " is a FIFO, not a regular file"), std::string::npos) << describe(run);
  }
  EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::fifo);
  fs::remove(log);
}

}  // namespace
}  // namespace mirn::testing
