// An engine start that fails at any step, its initialisation included, is
// the launch's failure: `mirn-launch` reports the cause and ends non-zero,
// no engine of the data root stays, and once the cause is gone the next
// launch starts an engine that serves the apps in their order. Here the
// cause is one of the engine's own files that is no regular file or cannot
// be read, found where a shutdown that left an app's container running put
// the data root.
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

// One of the engine's files, replaced by something that is no regular file
// or that cannot be read.
struct BrokenFile {
  friend void PrintTo(const BrokenFile& broken, std::ostream* out) { *out << broken.name; }
  std::string name;
  // The file, given the data root and the first app's folder.
  std::function<fs::path(const fs::path& dataRoot, const fs::path& appFolder)> file;
  // What stands there instead, made where the file was, and the reason the
  // refusal gives after the file's path.
  std::function<void(const fs::path&)> make;
  std::string reason;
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
  const fs::path appFolder = appFolderOf(harness.dataRoot());
  // A second app, after the first in the order.
  const ProgramRun second = engine.run({"catalog", "install", "demo-hello", "--name", "second", "--no-start",
                                        "--random-port", "--var", "OWNER=owner"});
  ASSERT_EQ(second.status, 0) << describe(second);
  const fs::path orderFile = harness.dataRoot() / "mirn-order.json";
  const std::string order = readFileContents(orderFile);

  // The engine ends and leaves the first app's container running.
  const ProgramRun shutdown = harness.run("mirn-launch", {"--shutdown", "--data-root", root, "--timeout", "60"});
  ASSERT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  ASSERT_EQ(harness.ociContainers().size(), 1u);

  const fs::path file = broken.file(harness.dataRoot(), appFolder);
  const std::string content = readFileContents(file);
  fs::remove(file);
  broken.make(file);
  const fs::file_status made = fs::symlink_status(file);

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
  EXPECT_TRUE(refused.err.starts_with("mirn-launch: ")) << describe(refused);
  const std::size_t named = refused.err.find(file.string());
  EXPECT_NE(named, std::string::npos) << describe(refused);
  EXPECT_NE(refused.err.find(broken.reason, named), std::string::npos) << describe(refused);
  expectWithin("launch with " + broken.name, refusedIn, kLaunchBound);
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(10), [&] {
    return processesOf("mirn-engine", harness.controlSocket().string()).empty();
  })) << "an engine of the data root is left";
  // The failed start touched nothing of it, nor the order.
  EXPECT_EQ(fs::symlink_status(file).type(), made.type());
  if (file != orderFile) {
    EXPECT_EQ(readFileContents(orderFile), order);
  }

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
  EXPECT_NE(list.out.find("second"), std::string::npos) << describe(list);
  EXPECT_EQ(readFileContents(orderFile), order);
}

const auto kDataRootFile = [](const char* name) {
  return [name](const fs::path& dataRoot, const fs::path&) { return dataRoot / name; };
};
const auto kFifo = [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
const auto kInstanceFile = [](const fs::path&, const fs::path& appFolder) { return appFolder / "mirn-compose.yml"; };
const std::string kFifoReason = " is a FIFO, not a regular file";

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileEndToEnd,
    ::testing::Values(
        // Read by the initialisation, once the servers are up.
        BrokenFile{"orderAFolderNotEmpty", kDataRootFile("mirn-order.json"),
                   [](const fs::path& file) {
                     fs::create_directories(file);
                     std::ofstream(file / "kept") << "x";
                   },
                   " is a folder, not a regular file"},
        BrokenFile{"migrationStateAFifo", kDataRootFile("migrations.json"), kFifo, kFifoReason},
        BrokenFile{"orderAFifo", kDataRootFile("mirn-order.json"), kFifo, kFifoReason},
        BrokenFile{"instanceFileAFifo", kInstanceFile, kFifo, kFifoReason},
        // Read by the initialisation: the app would vanish, and its place in
        // the order with it.
        BrokenFile{"instanceFileALinkLoop", kInstanceFile,
                   [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
                   " is a symbolic link, not a regular file"},
        BrokenFile{"instanceFileOf2GiB", kInstanceFile,
                   [](const fs::path& file) {
                     std::ofstream(file) << "x-mirn: {}\n";
                     fs::resize_file(file, std::uintmax_t{2} << 30);
                   },
                   "larger than"}),
    [](const ::testing::TestParamInfo<BrokenFile>& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::testing
