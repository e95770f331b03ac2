// A volume folder the engine will not use (here moved to another disk and
// replaced by a link to its new place, a common way to move data) fails the
// app's start, naming the folder and why: the app never runs with its data
// written into its own root filesystem instead. Once the folder is back, the
// app starts and serves its page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

TEST(VolumeLinkEndToEnd, AVolumeFolderReplacedByALinkFailsTheStartNamingIt) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  engine.installHello("hello", "Ada", port);
  ProgramRun run = engine.run({"app", "stop", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);

  const fs::path volume = onlyAppFolder(harness) / "data" / "www";
  const fs::path moved = harness.temporaryFolder() / "bigger-disk" / "www";
  fs::create_directories(moved.parent_path());
  fs::rename(volume, moved);
  fs::create_directory_symlink(moved, volume);

  run = engine.run({"app", "start", "hello"});
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find(volume.string() + ": a symbolic link is in its way"), std::string::npos) << describe(run);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  EXPECT_EQ(engine.page(port), "");

  fs::remove(volume);
  fs::rename(moved, volume);
  run = engine.run({"app", "start", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(port).find("Ada"), std::string::npos);
}

}  // namespace
}  // namespace mirn::testing
