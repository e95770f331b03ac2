// The tool's output where it cannot go: a write that fails (a full disk, a
// closed stream) fails the command, which says so on standard error, after it
// has acted; an error that cannot be written is lost and the status stays; a
// closed stream the command writes nothing to costs nothing; a reader that
// went ends the tool as SIGPIPE would.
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

TEST(OutputFailuresEndToEnd, CommandsActBeforeTheyReportAndEndAsCoreutilsToolsDo) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());

  struct Row {
    std::string script;
    int status;
    std::string out;
    // Contained in standard error; nothing when empty.
    std::string err;
    // The app's state in `app list` afterwards; empty once it is gone.
    std::string state;
  };
  const std::string fullDisk = "mirn: write error: No space left on device";
  const std::string closed = "mirn: write error: Bad file descriptor";
  // The tool starts once its reader has closed its end, and tells its
  // status on standard error.
  const auto intoAGoneReader = [](const std::string& command) {
    return "gone=$(mktemp -u); { until [ -e $gone ]; do sleep 0.01; done; " + command +
           "; echo $? >&2; } | { exec 0<&-; touch $gone; }; rm $gone";
  };
  const Row rows[] = {
      {"mirn app info nosuch 2>&-", 1, "", "", "running"},
      {"mirn app start hello 2>/dev/full", 1, "", "", "running"},
      {"mirn app stop nosuch 2</dev/null", 1, "", "", "running"},
      {"mirn app list -o json 2>/dev/full", 64, "", "", "running"},
      {"{ mirn app exec hello -- seq 1 100000; echo $? >&2; } | head -1", 0, "1\n", "141", "running"},
      {intoAGoneReader("mirn app list"), 0, "", "141", "running"},
      {intoAGoneReader("mirn app logs hello"), 0, "", "141", "running"},
      {"mirn app stop hello >/dev/full", 1, "", fullDisk, "stopped"},
      {"mirn app start hello >&-", 1, "", closed, "running"},
      {"mirn app remove --force hello >/dev/full", 1, "", fullDisk, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const ProgramRun run = engine.harness().shell(row.script);
    EXPECT_EQ(run.status, row.status) << describe(run);
    EXPECT_EQ(run.out, row.out) << describe(run);
    if (row.err.empty()) {
      EXPECT_EQ(run.err, "") << describe(run);
    } else {
      EXPECT_NE(run.err.find(row.err), std::string::npos) << describe(run);
    }
    const ProgramRun list = engine.run({"app", "list"});
    ASSERT_EQ(list.status, 0) << describe(list);
    if (row.state.empty()) {
      EXPECT_EQ(list.out.find("hello"), std::string::npos) << list.out;
    } else {
      EXPECT_NE(list.out.find("hello    " + row.state), std::string::npos) << list.out;
    }
  }
}

}  // namespace
}  // namespace mirn::testing
