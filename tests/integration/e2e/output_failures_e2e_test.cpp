// The tool's output where it cannot go: a write that fails (a full disk, a
// closed stream) fails the command, which says so on standard error, and a
// closed stream the command writes nothing to costs nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

TEST(OutputFailuresEndToEnd, AWriteThatFailsFailsTheToolAndAStreamItNeedsNotMayBeClosed) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  // A line in the app's log, so that `app logs` has something to write.
  const ProgramRun logged = engine.run({"app", "exec", "hello", "--", "sh", "-c", "echo logged > /proc/1/fd/1"});
  ASSERT_EQ(logged.status, 0) << describe(logged);

  struct Row {
    const char* script;
    // Expected when given; otherwise any failing status.
    std::optional<int> status;
    // What each stream holds; nothing when empty.
    std::string err;
    std::string out;
  };
  const std::string fullDisk = "mirn: write error: No space left on device";
  const std::string closed = "mirn: write error: Bad file descriptor";
  const Row rows[] = {
      {"mirn app exec hello -- echo hi >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn app exec -i hello -- echo hi </dev/null >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn app exec -t hello -- echo hi >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn app list >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn -o json app list >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn app logs hello >/dev/full", std::nullopt, fullDisk, ""},
      {"mirn app exec -i hello -- echo hi </dev/null >&-", std::nullopt, closed, ""},
      {"mirn app exec -i hello -- echo hi </dev/null 2>&-", 0, "", "hi\n"},
      {"mirn app list 2>&-", 0, "", "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const ProgramRun run = engine.harness().shell(row.script);
    if (row.status) {
      EXPECT_EQ(run.status, *row.status) << describe(run);
    } else {
      EXPECT_NE(run.status, 0) << describe(run);
    }
    if (row.err.empty()) {
      EXPECT_EQ(run.err, "") << describe(run);
    } else {
      EXPECT_NE(run.err.find(row.err), std::string::npos) << describe(run);
    }
    if (row.out.empty()) {
      EXPECT_EQ(run.out, "") << describe(run);
    } else {
      EXPECT_NE(run.out.find(row.out), std::string::npos) << describe(run);
    }
  }
}

}  // namespace
}  // namespace mirn::testing
