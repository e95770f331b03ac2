// An engine start that fails at any step, its initialisation included, is
// the launch's failure: `mirn-launch` reports the cause and ends non-zero,
// no engine of the data root stays, and once the cause is gone the next
// launch starts an engine that serves the app. Here the cause is one of the
// engine's own files that is no regular file, found where a shutdown that
// left the app's container running put the data root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "platform/file_contents.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// One of the engine's files, replaced by something that is no regular file.
struct BrokenFile {
  friend void PrintTo(const BrokenFile& broken, std::ostream* out) { *out << broken.name; }
  std::string name;
  // The file, given the data root and the app's folder.
  std::function<fs::path(const fs::path& dataRoot, const fs::path& appFolder)> file;
  // What stands there instead, and its kind as the refusal names it.
  std::function<void(const fs::path&)> make;
  std::string kind;
};

class BrokenFileEndToEnd : public ::testing::TestWithParam<BrokenFile> {};

// The one app folder of the data root.
fs::path appFolderOf(const fs::path& dataRoot) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(dataRoot / "apps")) folders.push_back(entry.path());
  EXPECT_EQ(folders.size(), 1u);
  return folders.empty() ? fs::path() : folders.front();
}

TEST_P(BrokenFileEndToEnd, FailsTheLaunchNamingItAndTheLaunchAfterItsRepairServesTheApp) {
  const BrokenFile& broken = GetParam();
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const std::string root = harness.dataRoot().string();
  engine.installHello("hello", "owner", freeLoopbackPort());

  // The engine ends and leaves the app's container running.
  const ProgramRun shutdown = harness.run("mirn-launch", {"--shutdown", "--data-root", root, "--timeout", "60"});
  ASSERT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  ASSERT_EQ(harness.ociContainers().size(), 1u);

  const fs::path file = broken.file(harness.dataRoot(), appFolderOf(harness.dataRoot()));
  const std::string content = readFileContents(file);
  fs::remove(file);
  broken.make(file);

  const auto launch = [&] {
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = harness.run("mirn-launch",
                                       {"--control-socket", harness.controlSocket().string(), "--data-root", root,
                                        "--log-file", harness.engineLog().string(), "--timeout",
                                        std::to_string(kLaunchBound.count())},
                                       kLaunchBound * 2);
    return std::make_pair(run, std::chrono::steady_clock::now() - started);
  };
  const auto [refused, refusedIn] = launch();
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("mirn-launch: " + file.string() + " is " + broken.kind + ", not a regular file"),
            std::string::npos)
      << describe(refused);
  expectWithin("launch with " + broken.name, refusedIn, kLaunchBound);
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(10), [&] {
    return processesOf("mirn-engine", harness.controlSocket().string()).empty();
  })) << "an engine of the data root is left";
  // The failed start touched nothing of it.
  EXPECT_EQ(fs::symlink_status(file).type(),
            broken.kind == "a FIFO" ? fs::file_type::fifo : fs::file_type::directory);

  // No engine runs: what the last one left goes all the same.
  const ProgramRun stopped =
      harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", root, "--timeout", "60"});
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});

  fs::remove_all(file);
  std::ofstream(file) << content;
  const auto [launched, launchedIn] = launch();
  ASSERT_EQ(launched.status, 0) << describe(launched) << "\n" << readFileContents(harness.engineLog());
  expectWithin("launch after the repair of " + broken.name, launchedIn, kLaunchBound);
  const ProgramRun list = engine.run({"app", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  EXPECT_NE(list.out.find("hello"), std::string::npos) << describe(list);
}

const auto kDataRootFile = [](const char* name) {
  return [name](const fs::path& dataRoot, const fs::path&) { return dataRoot / name; };
};
const auto kFifo = [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileEndToEnd,
    ::testing::Values(
        // Read by the initialisation, once the servers are up.
        BrokenFile{"orderAFolderNotEmpty", kDataRootFile("mirn-order.json"),
                   [](const fs::path& file) {
                     fs::create_directories(file);
                     std::ofstream(file / "kept") << "x";
                   },
                   "a folder"},
        BrokenFile{"migrationStateAFifo", kDataRootFile("migrations.json"), kFifo, "a FIFO"},
        BrokenFile{"orderAFifo", kDataRootFile("mirn-order.json"), kFifo, "a FIFO"},
        BrokenFile{"instanceFileAFifo",
                   [](const fs::path&, const fs::path& appFolder) { return appFolder / "mirn-compose.yml"; }, kFifo,
                   "a FIFO"}),
    [](const ::testing::TestParamInfo<BrokenFile>& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::testing
