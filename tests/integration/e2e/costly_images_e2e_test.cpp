// Images whose contents would cost the engine long work, through the real
// engine and the real `mirn`: a PATH of 40,000 entries through a chain of
// links (the test template long-path), a layer whose folders lie 1,800
// levels deep (deep-layer), a layer whose links branch at every level
// (branching-links), and a layer whose entries all lead through a long chain
// of links (link-chain). Each start or install ends in bounded time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "platform/file_contents.h"
#include "platform/json_coding.h"
#include "registry/link_mazes.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "registry/uploader.h"
#include "runtime/linux/sha256.h"
#include "runtime/oci_types.h"

namespace mirn::testing {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// An uncompressed layer of `entries`.
LayerBlob layerOf(const std::vector<TarEntry>& entries) {
  return {writeTar(entries, TarCompression::none), "application/vnd.oci.image.layer.v1.tar"};
}

// The host's busybox-static as /bin/busybox, with /bin/sh linked to it.
LayerBlob busyboxLayer() {
  return layerOf({folder("bin"), file("bin/busybox", readFileContents("/bin/busybox"), 0755),
                  symlink("bin/sh", "busybox")});
}

// Pushes `repository`:1 to the demo registry: busybox, then `layer`, with
// `environment` as the image's Env.
void pushDemoImage(const std::string& repository, const LayerBlob& layer, const std::vector<std::string>& environment) {
  const std::vector<LayerBlob> layers{busyboxLayer(), layer};
  Json diffIds = Json::array();
  for (const LayerBlob& blob : layers) diffIds.push_back(runtime::Sha256::of(blob.bytes));
  const Json config = {{"architecture", runtime::Platform::host().architecture},
                       {"os", "linux"},
                       {"config", {{"Env", environment}, {"Cmd", Json::array({"sh"})}}},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
  RegistryUploader(demoRegistryHost())
      .pushImageWithConfig(repository, "1", config.dump(), layers, std::string(runtime::media_types::ociManifest));
}

// A folder 1,000 levels deep, "d/d/...", and /s, a chain of 40 links, each
// through that folder, the last to /etc, which holds no sh: each path below
// /s walks some 40,000 parts.
LayerBlob slowLinksLayer() {
  std::vector<TarEntry> entries{folder("etc")};
  std::string deep;
  for (int level = 0; level < 1000; ++level) {
    deep += (level == 0 ? "d" : "/d");
    entries.push_back(folder(deep));
  }
  entries.push_back(symlink("s", "/" + deep + "/l1"));
  for (int link = 1; link < 40; ++link) {
    entries.push_back(symlink(deep + "/l" + std::to_string(link),
                              link + 1 < 40 ? "/" + deep + "/l" + std::to_string(link + 1) : "/etc"));
  }
  return layerOf(entries);
}

LayerBlob deepLayer() {
  std::vector<TarEntry> entries;
  std::string path;
  for (int level = 0; level < 1800; ++level) {
    path += (level == 0 ? "a" : "/a");
    entries.push_back(folder(path));
  }
  entries.push_back(file(path + "/end.txt", "deepest\n"));
  return layerOf(entries);
}

class CostlyImagesEndToEnd : public ::testing::Test {
 protected:
  CostlyImagesEndToEnd() : engine_({}, {std::filesystem::path(MIRN_E2E_CATALOG)}) {}

  DemoEngine engine_;
};

// The engine looks for `sh` on the PATH before each start: each of the
// 40,000 entries would take milliseconds.
TEST_F(CostlyImagesEndToEnd, AStartBehindALongPathOfLinksEndsSoon) {
  std::string path = "PATH=";
  for (int entry = 0; entry < 40000; ++entry) path += "/s:";
  pushDemoImage("long-path", slowLinksLayer(), {path + "/bin"});

  ProgramRun run = engine_.run({"catalog", "install", "long-path", "--name", "longpath", "--random-port"});
  ASSERT_EQ(run.status, 0) << describe(run);
  run = engine_.run({"app", "stop", "longpath"});
  ASSERT_EQ(run.status, 0) << describe(run);

  // The bound only catches a start that never ends: it stands ten times
  // above the start beside busy loops on two cores (up to 2.8 s so loaded).
  const auto started = steady_clock::now();
  run = engine_.harness().run("mirn", {"app", "start", "longpath"}, seconds(90));
  expectWithin("start with a PATH of 40,000 entries", steady_clock::now() - started, seconds(60));
  EXPECT_EQ(run.status, 0) << describe(run);
  run = engine_.run({"app", "stop", "longpath"});
  EXPECT_EQ(run.status, 0) << describe(run);
}

TEST_F(CostlyImagesEndToEnd, AnInstallOfALayer1800LevelsDeepEndsSoonWithAClearFailure) {
  pushDemoImage("deep-layer", deepLayer(), {"PATH=/bin"});

  // The bound only catches an install that never ends: it stands ten times
  // above the install beside busy loops on two cores (0.5 to 2.6 s alone,
  // 7 to 24.6 s so loaded).
  const auto started = steady_clock::now();
  const ProgramRun run =
      engine_.harness().run("mirn", {"catalog", "install", "deep-layer", "--name", "deep", "--random-port"}, seconds(360));
  expectWithin("install of a layer 1,800 levels deep", steady_clock::now() - started, seconds(300));
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE((run.out + run.err).find("takes paths of at most 2039 bytes"), std::string::npos) << describe(run);

  // The engine goes on installing and starting healthy apps.
  engine_.installHello("healthy", "e2e", freeLoopbackPort());
}

// The links branch at every one of 30 levels: resolved as the kernel does,
// the file lies behind two of them. The install ends soon, a forced removal
// during it returns, and the engine does no more work after.
TEST_F(CostlyImagesEndToEnd, AnInstallOfLinksBranchingAtEveryLevelEndsSoonAndARemovalLeavesTheEngineIdle) {
  pushDemoImage("branching-links", layerOf(branchingLinksLayer(30)), {"PATH=/bin"});
  EngineHarness& harness = engine_.harness();

  const auto started = steady_clock::now();
  auto install = harness.start("mirn", {"catalog", "install", "branching-links", "--name", "branching", "--random-port"});
  ASSERT_TRUE(harness.engineLogShows("branching-links:1, unpacking to: "));
  const ProgramRun removed = engine_.run({"app", "remove", "branching", "--force"});
  EXPECT_EQ(removed.status, 0) << describe(removed);
  install->signalAndWait(0);
  // Up to 2 s beside busy loops.
  expectWithin("install of branching links and its removal", steady_clock::now() - started, seconds(60));

  const long before = processorTicks(harness.enginePid());
  std::this_thread::sleep_for(seconds(2));
  EXPECT_LT(processorTicks(harness.enginePid()) - before, sysconf(_SC_CLK_TCK) / 2) << "the engine kept working";
  const ProgramRun listed = engine_.run({"app", "list"});
  EXPECT_EQ(listed.status, 0) << describe(listed);
  EXPECT_EQ(listed.out.find("branching"), std::string::npos) << describe(listed);

  // Installed again to its end, the app runs.
  const ProgramRun installed = engine_.run({"catalog", "install", "branching-links", "--name", "again", "--random-port"});
  EXPECT_EQ(installed.status, 0) << describe(installed);
}

// 1,000 whiteouts, each through a chain of 40 links of 4 KB: the chain is
// walked once, and the app installs and runs. The bound only catches an
// install that never ends: it stands ten times above the install beside busy
// loops on two cores (up to 8.2 s so loaded).
TEST_F(CostlyImagesEndToEnd, AnInstallOfALayerOfEntriesThroughALongChainOfLinksEndsSoon) {
  pushDemoImage("link-chain", layerOf(longLinkChainLayer(1000)), {"PATH=/bin"});

  const auto started = steady_clock::now();
  const ProgramRun run =
      engine_.harness().run("mirn", {"catalog", "install", "link-chain", "--name", "chain", "--random-port"}, seconds(150));
  expectWithin("install of entries through a chain of links", steady_clock::now() - started, seconds(120));
  EXPECT_EQ(run.status, 0) << describe(run);
}

}  // namespace
}  // namespace mirn::testing
