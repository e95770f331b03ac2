// Commands and an interactive shell in a running demo-hello container.
#include <gtest/gtest.h>

#include "e2e/demo_engine.h"
#include "program_run.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

using cli::testing::shellQuoted;
using cli::testing::TmuxSession;

TEST(ExecEndToEnd, ExecPrintsAFileAndShellRunsInATerminal) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());

  ProgramRun exec = engine.run({"app", "exec", "hello", "--", "cat", "/www/index.html"});
  ASSERT_EQ(exec.status, 0) << exec.err;
  EXPECT_NE(exec.out.find("<h1>Hello, Ada!</h1>"), std::string::npos) << exec.out;
  exec = engine.run({"app", "exec", "hello", "cat", "/etc/hostname"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, "web\n");
  exec = engine.run({"app", "exec", "hello", "--", "sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(exec.status, 3) << exec.err;
  EXPECT_EQ(exec.out, "out\n");
  EXPECT_EQ(exec.err, "err\n");

  // The terminal's settings before and after the session, beside the status.
  const std::string folder = engine.harness().temporaryFolder().string();
  const std::string mirn = shellQuoted(engine.harness().program("mirn").string());
  TmuxSession terminal(folder, "cd " + shellQuoted(folder) + "; stty -g > before; " + mirn +
                                   " app shell hello; status=$?; stty -g > after; echo \"[shell $status]\"");
  terminal.typeLine("echo $((6*7))");
  ASSERT_TRUE(terminal.waitFor("\n42")) << terminal.screen();

  // The new size travels apart from the typed keys: ask until the shell has it.
  terminal.resize(100, 30);
  bool resized = false;
  for (int attempt = 0; attempt < 50 && !resized; ++attempt) {
    // The typed line shows "s$((n))z:", only the answer "s<n>z:".
    const std::string number = std::to_string(attempt);
    const std::string mark = "s" + number + "z:";
    terminal.typeLine("echo s$((" + number + "))z:$(stty size)");
    ASSERT_TRUE(terminal.waitFor(mark)) << terminal.screen();
    resized = terminal.screen().find(mark + "30 100") != std::string::npos;
  }
  EXPECT_TRUE(resized) << terminal.screen();

  terminal.typeLine("exit 3");
  ASSERT_TRUE(terminal.waitFor("[shell 3]")) << terminal.screen();
  const ProgramRun settings = engine.harness().shell("cd " + shellQuoted(folder) + " && cmp before after");
  EXPECT_EQ(settings.status, 0) << settings.out << settings.err;
}

}  // namespace
}  // namespace mirn::testing
