// `mirn app logs -f` of an app whose container writes a line a second ends
// by itself, with status 0, once the app's log can grow no more: when the
// app is stopped, restarted (the new boot has a log of its own) or removed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"

namespace mirn::testing {
namespace {

// Long enough for a loaded machine, far shorter than a follow that never
// ends.
constexpr auto kEndLimit = std::chrono::seconds(15);

std::string describeFollow(const RunningProgram& follower) {
  return "stdout:\n" + follower.out() + "\nstderr:\n" + follower.err();
}

TEST(FollowEndsEndToEnd, AppLogsFollowEndsWhenTheAppStopsRestartsOrIsRemoved) {
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  ProgramRun run = engine.run({"catalog", "install", "ticker", "--name", "ticker"});
  ASSERT_EQ(run.status, 0) << describe(run);

  struct Case {
    std::vector<std::string> command;
    // The command that makes the app run again for the next case.
    std::vector<std::string> thenRun;
  };
  const std::vector<Case> cases = {
      {{"app", "stop", "ticker"}, {"app", "start", "ticker"}},
      {{"app", "restart", "ticker"}, {}},
      {{"app", "remove", "--force", "ticker"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[1]);
    const std::unique_ptr<RunningProgram> follower = engine.harness().start("mirn", {"app", "logs", "-f", "ticker"});
    // A line shown: the follow has begun.
    ASSERT_TRUE(follower->waitForOutput("tick ", std::chrono::seconds(30))) << describeFollow(*follower);
    run = engine.run(c.command);
    ASSERT_EQ(run.status, 0) << describe(run);
    // One still following is killed when it goes.
    if (const std::optional<int> status = follower->waitForExit(kEndLimit)) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "wait status " << *status << "\n" << describeFollow(*follower);
      EXPECT_EQ(follower->err(), "");
    } else {
      ADD_FAILURE() << "still following\n" << describeFollow(*follower);
    }

    if (c.command[1] == "stop") {
      // The stopped app's log is there to read, and a follow of it ends at
      // once.
      run = engine.run({"app", "logs", "ticker"});
      ASSERT_EQ(run.status, 0) << describe(run);
      EXPECT_NE(run.out.find("tick 1\n"), std::string::npos) << describe(run);
      run = engine.run({"app", "logs", "-f", "ticker"});
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(run.out, "") << describe(run);
    }
    if (!c.thenRun.empty()) {
      run = engine.run(c.thenRun);
      ASSERT_EQ(run.status, 0) << describe(run);
    }
  }
  run = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "[]\n");
}

}  // namespace
}  // namespace mirn::testing
