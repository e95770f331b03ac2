// An engine launched over what an earlier engine (killed, or shut down in the
// middle of its work) left half made: it answers within seconds, and the
// debris goes while it serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "e2e/demo_engine.h"
#include "empty_file_tree.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverUnpackEndToEnd, TheEngineAnswersAtOnceAndRemovesTheTreeWhileItServes) {
  EngineHarness harness;
  // The tool finds the engine through the data root's socket link; the
  // harness puts the variable back when it goes.
  ::setenv("MIRN_PREFIX", harness.dataRoot().c_str(), 1);
  // Snapshots live in the application support folder, whatever the data root.
  const fs::path snapshots = applicationSupportDirectory() / "software.quorvantic.Mirn" / "snapshots";
  const fs::path tree = snapshots / "ingest" / Uuid::random().text();
  makeEmptyFileTree(tree, 300, 1000);
  // Its top folder goes last; open, it shows whether it has gone.
  const UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);

  const auto launched = std::chrono::steady_clock::now();
  const ProgramRun launch = harness.run("mirn-launch", {"--data-root", harness.dataRoot().string(), "--timeout", "60"});
  ASSERT_EQ(launch.status, 0) << describe(launch);
  struct stat status{};
  ASSERT_EQ(::fstat(top.get(), &status), 0);
  EXPECT_GT(status.st_nlink, 0u) << "the engine answered only once the tree was removed";
  const ProgramRun list = harness.run("mirn", {"app", "list"});
  const auto answered = std::chrono::steady_clock::now() - launched;
  ASSERT_EQ(list.status, 0) << describe(list);
  // Up to 1.6 s beside busy loops.
  expectWithin("first answer after the launch", answered, std::chrono::seconds(30));

  const auto emptyOrAbsent = [](const fs::path& folder) {
    std::error_code error;
    const bool empty = fs::is_empty(folder, error);
    return empty || error == std::errc::no_such_file_or_directory;
  };
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(60), [&] {
    return emptyOrAbsent(snapshots / "ingest") && emptyOrAbsent(snapshots / "discarded");
  }));
}

// What pulls a killed engine was running left in the content store: their
// partial downloads are gone after the next start, while it serves.
TEST(LeftoverUnpackEndToEnd, PartialDownloadsOfKilledPullsAreGoneAfterTheNextStart) {
  EngineHarness harness;
  const fs::path ingest = harness.dataRoot() / "images" / "content" / "ingest";
  fs::create_directories(ingest);
  const std::string partial(1 << 20, 'x');
  for (int pull = 0; pull < 3; ++pull) std::ofstream(ingest / Uuid::random().text()) << partial;

  const ProgramRun launch = harness.run("mirn-launch", {"--data-root", harness.dataRoot().string(), "--timeout", "60"});
  ASSERT_EQ(launch.status, 0) << describe(launch);
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(60), [&] {
    std::error_code error;
    return fs::is_empty(ingest, error) && !error && fs::is_empty(ingest.parent_path() / "discarded", error) && !error;
  }));
}

}  // namespace
}  // namespace mirn::testing
