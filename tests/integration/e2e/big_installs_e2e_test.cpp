// Installs of images whose unpack takes long, two more at once than the
// engine's worker pool has threads: every call is answered while they
// unpack, forced removals end them at once and leave the engine idle, and a
// shutdown that stops containers gets in and leaves nothing running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/many_files_images.h"
#include "e2e/process_table.h"
#include "platform/folders.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One repository per install: the engine's worker pool has max(4, cores)
// threads.
std::vector<std::string> bigImages() {
  std::vector<std::string> repositories;
  const unsigned count = std::max(4u, std::thread::hardware_concurrency()) + 2;
  for (unsigned index = 0; index < count; ++index) repositories.push_back("many-files-" + std::to_string(index));
  return repositories;
}

// Pushed once per test binary.
const std::vector<std::string>& pushedBigImages() {
  static const std::vector<std::string> repositories = [] {
    std::vector<std::string> pushed = bigImages();
    pushManyFilesImages(demoRegistryHost(), 200000, pushed);
    return pushed;
  }();
  return repositories;
}

fs::path catalogOfBigImages() {
  const fs::path catalog = makeTemporaryFolder("mirn-big-installs");
  writeManyFilesTemplates(catalog, pushedBigImages());
  return catalog;
}

// What holds the snapshots' unpacks, and so the files every mke2fs holds open.
std::string snapshotsFolder() { return (applicationSupportDirectory() / "software.quorvantic.Mirn").string(); }

class BigInstallsEndToEnd : public ::testing::Test {
 protected:
  ~BigInstallsEndToEnd() override { fs::remove_all(catalog_); }

  // Starts an install of each image, and waits until the engine unpacks or
  // queues the unpack of each.
  void startInstalls() {
    for (const std::string& repository : pushedBigImages()) {
      installs_.push_back(engine_.harness().start(
          "mirn", {"catalog", "install", repository, "--name", repository, "--no-start"}));
    }
    for (const std::string& repository : pushedBigImages()) {
      EXPECT_TRUE(engine_.harness().engineLogShows(repository + ":1, unpacking to: ")) << repository;
    }
  }
  void waitForInstalls() {
    for (const auto& install : installs_) install->signalAndWait(0);
  }

  fs::path catalog_ = catalogOfBigImages();
  DemoEngine engine_{{}, {catalog_}};
  std::vector<std::unique_ptr<RunningProgram>> installs_;
};

TEST_F(BigInstallsEndToEnd, CallsAreAnsweredWhileTheyUnpackAndForcedRemovalsEndThemAtOnce) {
  startInstalls();
  // The bounds only catch a call that waits for the unpacks: they stand ten
  // times above the calls' work in a whole run of the suite beside busy loops
  // on two cores (app list 0.1 to 0.3 s alone, up to 7.5 s so loaded; a
  // forced removal 0.2 s alone, up to 10.9 s so loaded). Unpacks run on the
  // threads that serve calls are caught earlier: the other unpacks never
  // start, and startInstalls() fails.
  // A few calls show it: each would wait as long as an unpack does.
  for (int call = 0; call < 5 && !HasFailure(); ++call) {
    const auto asked = Clock::now();
    const ProgramRun listed = engine_.harness().run("mirn", {"app", "list"}, seconds(100));
    expectWithin("app list beside the unpacks", Clock::now() - asked, seconds(75));
    EXPECT_EQ(listed.status, 0) << describe(listed);
    std::this_thread::sleep_for(milliseconds(500));
  }

  for (const std::string& repository : pushedBigImages()) {
    const auto asked = Clock::now();
    const ProgramRun removed = engine_.harness().run("mirn", {"app", "remove", repository, "--force"}, seconds(150));
    expectWithin("forced removal of " + repository, Clock::now() - asked, seconds(120));
    EXPECT_EQ(removed.status, 0) << describe(removed);
  }
  waitForInstalls();

  EXPECT_TRUE(holdsWithin(seconds(10), [] { return processesHolding("mke2fs", snapshotsFolder()).empty(); }));
  const pid_t engine = engine_.harness().enginePid();
  EXPECT_TRUE(holdsWithin(seconds(10), [engine] {
    const long before = processorTicks(engine);
    std::this_thread::sleep_for(seconds(1));
    return processorTicks(engine) - before < sysconf(_SC_CLK_TCK) / 4;
  })) << "the engine kept working";
  const ProgramRun listed = engine_.run({"app", "list"});
  EXPECT_EQ(listed.status, 0) << describe(listed);
  EXPECT_EQ(listed.out.find("many-files-"), std::string::npos) << describe(listed);
}

TEST_F(BigInstallsEndToEnd, AShutdownStoppingContainersGetsInAndLeavesNothingRunning) {
  EngineHarness& harness = engine_.harness();
  engine_.installHello("hello", "e2e", freeLoopbackPort());
  startInstalls();

  const auto began = Clock::now();
  const ProgramRun ended = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()});
  expectWithin("shutdown stopping containers", Clock::now() - began, seconds(30));
  EXPECT_EQ(ended.status, 0) << describe(ended);
  harness.waitForEngine();
  EXPECT_TRUE(harness.engineLogShows("Shutdown RPC request, stopContainers: true"));
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  EXPECT_EQ(processesHolding("mke2fs", snapshotsFolder()), std::vector<pid_t>{});
  waitForInstalls();
}

}  // namespace
}  // namespace mirn::testing
