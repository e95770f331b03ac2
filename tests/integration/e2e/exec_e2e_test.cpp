// Commands and an interactive shell in a running demo-hello container.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "e2e/demo_engine.h"
#include "program_run.h"
#include "registry/test_registry.h"
#include "wire/reply_limits.h"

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

  const std::string folder = engine.harness().temporaryFolder().string();
  const std::string mirn = shellQuoted(engine.harness().program("mirn").string());
  // A shell in the container's own terminal: its size is the pane's, Ctrl-C
  // reaches the command in the foreground, and its exit status is mirn's.
  {
    // A tmux server of its own: the next one starts while this one ends.
    const std::filesystem::path own = engine.harness().temporaryFolder() / "exec-it";
    std::filesystem::create_directory(own);
    TmuxSession terminal(own.string(), mirn + " app exec -it hello sh");
    const std::string size = terminal.paneSize();
    ASSERT_FALSE(size.empty());
    // The typed line shows "sz:$(stty size):", only the answer "sz:<size>:".
    terminal.typeLine("echo sz:$(stty size):");
    ASSERT_TRUE(terminal.waitFor("sz:" + size + ":")) << size << "\n" << terminal.screen();

    // Ctrl-C only once sleep runs, and the shell stays.
    terminal.typeLine("sleep 100");
    const auto sleeping = [&engine] {
      return engine.run({"app", "exec", "hello", "ps"}).out.find("sleep 100") != std::string::npos;
    };
    ASSERT_TRUE(holdsWithin(std::chrono::seconds(30), sleeping)) << terminal.screen();
    terminal.press("C-c");
    EXPECT_TRUE(holdsWithin(std::chrono::seconds(30), [&] { return !sleeping(); })) << terminal.screen();
    terminal.typeLine("echo al$((1+1))ve");
    ASSERT_TRUE(terminal.waitFor("al2ve")) << terminal.screen();

    terminal.typeLine("exit 4");
    EXPECT_TRUE(terminal.waitFor("[exit 4]")) << terminal.screen();
  }

  // The terminal's settings before and after the session, beside the status.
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

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Replies past gRPC's default 4 MiB reach `mirn` whole, up to the largest the
// engine sends: both streams at their bound, every byte ill-formed, so each
// grows threefold as UTF-8. Output past the bound fails the command: it is
// never cut with status 0.
TEST(ExecEndToEnd, LargeOutputArrivesWholeOrFailsTheCommand) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  constexpr std::size_t kBound = wire::kExecOutputBytes;
  // A script that writes `count` bytes of `character` (as tr reads it).
  const auto bytes = [](std::size_t count, const char* character) {
    return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' '" + character + "'";
  };
  constexpr std::size_t kPastDefault = 6 * 1024 * 1024;
  const std::string replaced = repeated("\xEF\xBF\xBD", kBound);
  const std::string tooLarge = "Error: internalError: \"Failed to exec: The command wrote more than 16 MiB to its ";
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"6 MiB of text", bytes(kPastDefault, "a"), 0, std::string(kPastDefault, 'a'), ""},
      {"ill-formed bytes up to the bound on both streams",
       bytes(kBound, "\\377") + "; " + bytes(kBound, "\\377") + " >&2", 0, replaced, replaced},
      {"20 MB of zeros", "head -c 20000000 /dev/zero; exit 3", 1, "",
       tooLarge + "standard output, more than a reply carries: it ran to its end (exit code 3) and its output was "
                  "dropped. An interactive exec streams output of any size.\"\n"},
      {"one byte past the bound on standard error", "echo out; " + bytes(kBound + 1, "e") + " >&2", 1, "",
       tooLarge + "standard error, more than a reply carries: it ran to its end (exit code 0) and its output was "
                  "dropped. An interactive exec streams output of any size.\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound only catches a reply that never comes: it stands ten times
    // above the larger case beside busy loops on two cores (6.4 s alone, 87 s
    // beside two loops a core).
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun exec =
        engine.harness().run("mirn", {"app", "exec", "hello", "--", "sh", "-c", c.script}, std::chrono::minutes(20));
    expectWithin(std::string("exec of ") + c.name, std::chrono::steady_clock::now() - started, std::chrono::minutes(15));
    ASSERT_EQ(exec.status, c.status) << exec.err.substr(0, 1000);
    // Sizes first: the texts are too long to print.
    EXPECT_EQ(exec.out.size(), c.out.size());
    EXPECT_EQ(exec.err.size(), c.err.size()) << exec.err.substr(0, 1000);
    EXPECT_TRUE(exec.out == c.out);
    EXPECT_TRUE(exec.err == c.err) << exec.err.substr(0, 1000);
  }
}

}  // namespace
}  // namespace mirn::testing
