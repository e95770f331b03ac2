// A start that fails says so and leaves the app listed as its containers
// are: a start whose first level ends while the second's check waits fails at
// once, naming the end. (A stop whose runtime kill fails still stops: the
// engine signals the init itself; runtime_faults_e2e_test shows it.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/demo_engine.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the test waits for takes the engine well under a second once its
// cause is there.
constexpr auto kToldLimit = 5s;

// The folder of the app installed from `templateId`.
fs::path appFolderOf(const EngineHarness& harness, const std::string& templateId) {
  for (const auto& entry : fs::directory_iterator(harness.dataRoot() / "apps")) {
    if (entry.path().filename().string().starts_with(templateId + "-")) return entry.path();
  }
  ADD_FAILURE() << "no app folder of " << templateId;
  return {};
}

// db exits while web's check waits for a page that comes only after a
// minute.
TEST(ToldOutcomesEndToEnd, AStartWhoseFirstLevelEndsFailsAtOnceNamingTheEnd) {
  DemoEngine engine({}, {fs::path(MIRN_E2E_CATALOG)});
  const ProgramRun installed =
      engine.run({"catalog", "install", "first-level-ends", "--name", "first-level-ends", "--no-start"});
  ASSERT_EQ(installed.status, 0) << describe(installed);

  const std::unique_ptr<RunningProgram> start = engine.harness().start("mirn", {"app", "start", "first-level-ends"});
  EXPECT_TRUE(engine.harness().engineLogShows("Waiting for web health checks..."));
  ASSERT_FALSE(start->waitForExit(0s).has_value()) << "the start ended before db: " << start->err();
  std::ofstream(appFolderOf(engine.harness(), "first-level-ends") / "data" / "cue" / "status") << "9\n";
  const auto failed = std::chrono::steady_clock::now();
  const std::optional<int> status = start->waitForExit(120s);
  ASSERT_TRUE(status) << "still running: " << start->err();
  expectWithin("the start after db's end", std::chrono::steady_clock::now() - failed, kToldLimit);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << " " << start->out() << start->err();
  EXPECT_NE(start->err().find("db exited with status 9"), std::string::npos) << start->out() << start->err();

  nlohmann::json shown;
  const bool told = holdsWithin(kToldLimit, [&] {
    shown = appInList(engine, "first-level-ends");
    return !shown.is_null() && shown["status"] == "error" && shown["containers"] == "0/2";
  });
  EXPECT_TRUE(told) << shown.dump();
}

}  // namespace
}  // namespace mirn::testing
