// What ends a start or an install that waits long: a health check that never
// passes, and the unpack of a layer of many small files. A stop, the
// engine's shutdown and a removal each end the wait at once and return
// within their containers' own stop time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/oci_types.h"

namespace mirn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// demo.mirn.test/many-files:1 in the demo registry: BusyBox, then a layer
// of `count` empty files in folders of a thousand, made the way the demo's
// images are (umoci, then skopeo).
void pushManyFilesImage(const std::string& registryHost, int count) {
  const auto work = makeTemporaryFolder("mirn-many-files");
  const BusyboxBundle many = startBusyboxBundle(work, "many", {"sh", "sleep"});
  const std::string& image = many.image;
  const auto& bundle = many.bundle;
  runChecked({"umoci", "repack", "--image", image, bundle.string()});

  std::vector<TarEntry> entries;
  for (int i = 0; i < count; ++i) {
    if (i % 1000 == 0) entries.push_back(folder("many/" + std::to_string(i / 1000)));
    entries.push_back(file("many/" + std::to_string(i / 1000) + "/" + std::to_string(i), ""));
  }
  const auto layer = work / "many.tar.gz";
  std::ofstream(layer, std::ios::binary) << writeTar(entries, TarCompression::gzip);
  runChecked({"umoci", "raw", "add-layer", "--image", image, layer.string()});
  runChecked({"umoci", "config", "--image", image, "--os", "linux", "--architecture",
              runtime::Platform::host().architecture, "--config.cmd", "/bin/sh"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + image,
              "docker://" + registryHost + "/many-files:1"});
  std::filesystem::remove_all(work);
}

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
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  // The start ends with it, cancelled: a failure.
  EXPECT_NE(start->signalAndWait(0), 0);
  EXPECT_EQ(engine.harness().ociContainers(), std::vector<std::string>{});
}

TEST_F(FailingCheckEndToEnd, AShutdownStoppingContainersEndsTheStartAndLeavesNoContainer) {
  EngineHarness& harness = engine.harness();
  const Clock::time_point began = Clock::now();
  const ProgramRun ended = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()});
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(ended.status, 0) << describe(ended);
  harness.waitForEngine();
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

// The install's unpack of a layer of 200,000 files takes many seconds; a
// forced removal during it (which stops the instance first, and that stop
// returns at once) ends it and returns at once.
TEST(ManyFilesEndToEnd, AForcedRemovalDuringTheUnpackReturnsAtOnce) {
  pushManyFilesImage(demoRegistryHost(), 200000);
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  EngineHarness& harness = engine.harness();
  const auto install = harness.start("mirn", {"catalog", "install", "many-files", "--name", "many", "--no-start"});
  ASSERT_TRUE(harness.engineLogShows("many-files:1, unpacking to: "));

  const Clock::time_point began = Clock::now();
  const ProgramRun removed = engine.run({"app", "remove", "many", "--force"});
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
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
