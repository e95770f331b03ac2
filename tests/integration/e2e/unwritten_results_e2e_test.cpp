// What the tools could not store or write is their failure, with the cause:
// a mirror change whose settings file cannot be written, and the launcher's
// output where it cannot go.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/demo_engine.h"
#include "immutable_flag.h"
#include "platform/folders.h"

namespace mirn::testing {
namespace {

TEST(UnwrittenResultsEndToEnd, MirrorChangesThatCannotBeStoredFailWithTheCause) {
  const EngineHarness harness;
  const ProgramRun first = harness.run("mirn", {"system", "config", "mirror", "set", "demo.mirn.test", "http://a:5000"});
  ASSERT_EQ(first.status, 0) << describe(first);

  // The folder of the settings file, as a user or a tool locks it.
  ImmutableFlag locked(configDirectory());
  if (!locked.set()) GTEST_SKIP() << "the harness's file system keeps no immutable flag";
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"set", "docker.io", "http://127.0.0.1:5000"},
        std::vector<std::string>{"remove", "demo.mirn.test"}}) {
    SCOPED_TRACE(change.front());
    std::vector<std::string> arguments = {"system", "config", "mirror"};
    arguments.insert(arguments.end(), change.begin(), change.end());
    const ProgramRun refused = harness.run("mirn", arguments);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_EQ(refused.out, "") << describe(refused);
    EXPECT_NE(refused.err.find("Error: Cannot store registry mirrors: "), std::string::npos) << describe(refused);
    EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << describe(refused);
  }
  const ProgramRun list = harness.run("mirn", {"system", "config", "mirror", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  EXPECT_NE(list.out.find("demo.mirn.test"), std::string::npos) << describe(list);
  EXPECT_EQ(list.out.find("docker.io"), std::string::npos) << describe(list);

  locked.clear();
  const ProgramRun removed = harness.run("mirn", {"system", "config", "mirror", "remove", "demo.mirn.test"});
  EXPECT_EQ(removed.status, 0) << describe(removed);
}

TEST(UnwrittenResultsEndToEnd, TheLauncherFailsWhenItsOutputCannotBeWritten) {
  const EngineHarness harness;
  const std::string launch = "mirn-launch --data-root " + harness.dataRoot().string() + " --timeout 60";
  struct Row {
    std::string script;
    int status;
    std::string err;
  };
  const Row rows[] = {
      // The first starts the engine, the others find it.
      {launch + " >/dev/full", 1, "mirn-launch: write error: No space left on device\n"},
      {launch + " >&-", 1, "mirn-launch: write error: Bad file descriptor\n"},
      {launch + " >/dev/null", 0, ""},
      // A pipe whose only reader has closed it: the path reaches no one.
      {"d=$(mktemp -d); mkfifo $d/p; exec 3<>$d/p 4>$d/p 3<&-; rm -r $d; " + launch + " >&4", 1,
       "mirn-launch: write error: Broken pipe\n"},
      {"mirn-launch --help >/dev/full", 1, "mirn-launch: write error: No space left on device\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const ProgramRun run = harness.shell(row.script);
    EXPECT_EQ(run.status, row.status) << describe(run);
    EXPECT_EQ(run.err, row.err) << describe(run);
  }
}

}  // namespace
}  // namespace mirn::testing
