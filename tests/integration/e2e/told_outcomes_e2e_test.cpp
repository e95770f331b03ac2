// A start that fails says so and leaves the app listed as its containers
// are: a start whose first level ends while the second's check waits fails at
// once, naming the end. One engine, its crun behind a wrapper that fails on
// demand. (A stop whose runtime kill fails still stops: the engine signals
// the init itself; runtime_faults_e2e_test shows it.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/crun_faults.h"
#include "e2e/demo_engine.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the rows wait for takes the engine well under a second once its cause
// is there.
constexpr auto kToldLimit = 5s;

// The folder of the app installed from `templateId`.
fs::path appFolderOf(const EngineHarness& harness, const std::string& templateId) {
  for (const auto& entry : fs::directory_iterator(harness.dataRoot() / "apps")) {
    if (entry.path().filename().string().starts_with(templateId + "-")) return entry.path();
  }
  ADD_FAILURE() << "no app folder of " << templateId;
  return {};
}

struct Row {
  const char* name;
  std::vector<std::string> install;
  // The crun subcommand that fails while the command runs, if any.
  const char* failing;
  std::vector<std::string> command;
  // Brings the failure about while the command runs; the instant it came.
  // `runs` tells whether the command still runs.
  std::function<std::chrono::steady_clock::time_point(DemoEngine&, const std::function<bool()>& runs)> during;
  // What the command's standard error names.
  const char* told;
  // The app as its containers are once the command has ended, and the port
  // whose page still answers, if any.
  const char* status;
  const char* containers;
  int answering;
  // Then, with the runtime working again: the command and the status it
  // leaves.
  std::vector<std::string> repeat;
  const char* repeatedStatus;
};

TEST(ToldOutcomesEndToEnd, AFailedStopOrStartLeavesTheAppAsItsContainersAre) {
  CrunFaults faults;
  DemoEngine engine({}, {fs::path(MIRN_E2E_CATALOG)}, faults.launcher());
  const std::vector<Row> rows = {
      // db exits while web's check waits for a page that comes only after a
      // minute.
      {"first-level-ends",
       {"catalog", "install", "first-level-ends", "--name", "first-level-ends", "--no-start"},
       nullptr,
       {"app", "start", "first-level-ends"},
       [](DemoEngine& e, const std::function<bool()>& runs) {
         EXPECT_TRUE(e.harness().engineLogShows("Waiting for web health checks..."));
         EXPECT_TRUE(runs()) << "the start ended before db";
         std::ofstream(appFolderOf(e.harness(), "first-level-ends") / "data" / "cue" / "status") << "9\n";
         return std::chrono::steady_clock::now();
       },
       "db exited with status 9",
       "error",
       "0/2",
       0,
       {},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramRun run = engine.run(row.install);
    ASSERT_EQ(run.status, 0) << describe(run);
    if (row.failing) faults.set(row.failing, CrunFault::fail);

    const std::unique_ptr<RunningProgram> command = engine.harness().start("mirn", row.command);
    std::optional<int> status;
    const auto runs = [&] {
      if (!status) status = command->waitForExit(0s);
      return !status;
    };
    std::optional<std::chrono::steady_clock::time_point> failed;
    if (row.during) failed = row.during(engine, runs);
    if (!status) status = command->waitForExit(120s);
    ASSERT_TRUE(status) << "still running: " << command->err();
    const auto ended = std::chrono::steady_clock::now();
    if (failed) expectWithin(std::string(row.name) + ": the command after the failure", ended - *failed, kToldLimit);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << " " << command->out() << command->err();
    EXPECT_NE(command->err().find(row.told), std::string::npos) << command->out() << command->err();

    nlohmann::json shown;
    const bool told = holdsWithin(kToldLimit, [&] {
      shown = appInList(engine, row.name);
      return !shown.is_null() && shown["status"] == row.status && shown["containers"] == row.containers;
    });
    EXPECT_TRUE(told) << shown.dump();
    if (row.answering) {
      EXPECT_EQ(engine.page(row.answering), "on cue\n");
    }

    if (row.failing) faults.pass(row.failing);
    if (row.repeat.empty()) continue;
    run = engine.run(row.repeat);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(appInList(engine, row.name)["status"], row.repeatedStatus);
  }
}

}  // namespace
}  // namespace mirn::testing
