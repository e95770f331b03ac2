// Interactive sessions whose tool goes away: the process in the container
// learns it as from any closed terminal or ended input, a signal the tool
// passes on reaches what the process runs too, and the engine keeps
// nothing for it once it has ended. A process that goes away from its
// terminal costs the engine nothing for the input still coming. A process
// that ends ends its tool, whatever the tool's input does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "own_holdings.h"
#include "platform/unique_fd.h"
#include "poll_return_hold.h"
#include "process_state.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

using cli::testing::shellQuoted;
using cli::testing::TmuxSession;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string firstLine(std::string text) { return text.substr(0, text.find('\n')); }

TEST(SessionEndEndToEnd, AShellWhoseToolIsEndedHangsUpAndTheEngineKeepsNothing) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const std::string mirn = shellQuoted(engine.harness().program("mirn").string());
  const pid_t enginePid = engine.harness().enginePid();
  const std::filesystem::path temporary = engine.harness().temporaryFolder();

  // A session that ends by itself first, by a Ctrl-D typed at the shell's
  // prompt: what the engine then holds is what it keeps for good (gRPC's
  // pools may grow later, under load: they are not the engine's own).
  {
    const std::filesystem::path own = temporary / "warm-up";
    std::filesystem::create_directory(own);
    TmuxSession terminal(own.string(), mirn + " app shell hello --shell /bin/sh");
    // The typed line shows "rea$((1))dy", only the answer "rea1dy".
    terminal.typeLine("echo rea$((1))dy");
    ASSERT_TRUE(terminal.waitFor("rea1dy")) << terminal.screen();
    terminal.endInput();
    ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  }
  const OwnHoldings level = ownHoldingsOf(enginePid);

  struct Row {
    const char* name;
    int signal;
  };
  // SIGHUP is what a closed terminal sends the tool.
  const Row rows[] = {{"hang-up", SIGHUP}, {"terminate", SIGTERM}, {"kill", SIGKILL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path own = temporary / row.name;
    std::filesystem::create_directory(own);
    const std::string toolPidFile = (own / "tool.pid").string();
    TmuxSession terminal(own.string(),
                         "echo $$ > " + shellQuoted(toolPidFile) + "; exec " + mirn + " app shell hello --shell /bin/sh");
    const std::string shellPidFile = std::string("/tmp/") + row.name + ".pid";
    // The typed line shows "rea$((1))dy", only the answer "rea1dy".
    terminal.typeLine("echo $$ > " + shellPidFile + "; echo rea$((1))dy");
    ASSERT_TRUE(terminal.waitFor("rea1dy")) << terminal.screen();
    const std::string shellPid = firstLine(engine.run({"app", "exec", "hello", "cat", shellPidFile}).out);
    ASSERT_FALSE(shellPid.empty());
    const auto shellRuns = [&] {
      return engine.run({"app", "exec", "hello", "--", "test", "-d", "/proc/" + shellPid}).status == 0;
    };
    ASSERT_TRUE(shellRuns());

    const pid_t toolPid = std::stoi(runtime::readTextFile(toolPidFile));
    ASSERT_EQ(::kill(toolPid, row.signal), 0);
    // 0.1 s alone, up to 0.5 s beside busy loops.
    EXPECT_TRUE(holdsWithin(30s, [&] { return !shellRuns(); })) << "shell " << shellPid << " still runs";
  }

  std::string growth;
  const auto backToLevel = [&] {
    growth = growthSince(level, ownHoldingsOf(enginePid));
    return growth.empty();
  };
  EXPECT_TRUE(holdsWithin(30s, backToLevel)) << growth;
}

TEST(SessionEndEndToEnd, ExecWithInputPassesAnEndingSignalOnAndTakesAClosedInputAsItsEnd) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());

  struct Row {
    const char* name;
    int signal;
  };
  const Row rows[] = {{"HUP", SIGHUP}, {"TERM", SIGTERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string mark = std::string("/tmp/got-") + row.name;
    // The process reads no input: only the signal can end it.
    const std::string script = std::string("trap 'echo passed > ") + mark + "; exit 0' " + row.name +
                               "; echo started; while :; do sleep 0.2; done";
    const auto tool = engine.harness().start("mirn", {"app", "exec", "-i", "hello", "--", "sh", "-c", script});
    ASSERT_TRUE(tool->waitForOutput("started", 30s)) << tool->err();
    const int status = tool->signalAndWait(row.signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
    const auto passed = [&] { return engine.run({"app", "exec", "hello", "cat", mark}).out == "passed\n"; };
    // 0.3 s alone, up to 1.1 s beside busy loops.
    EXPECT_TRUE(holdsWithin(30s, passed));
  }

  // Standard input closed: the process reads its end at once.
  const ProgramRun closed = engine.harness().shell(
      "timeout 20 mirn app exec -i hello -- sh -c 'cat; echo cat-ended' <&-");
  EXPECT_EQ(closed.status, 0) << describe(closed);
  EXPECT_EQ(closed.out, "cat-ended\n");
}

TEST(SessionEndEndToEnd, ASignalPassedOnWithoutATerminalEndsAllTheSessionRuns) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  EngineHarness& harness = engine.harness();
  // busybox's ps shows a command line as given: the shell's own line holds
  // the sleep's too, but not at its end.
  const auto runs = [&](const std::string& command) {
    return engine.run({"app", "exec", "hello", "ps"}).out.find(" " + command + "\n") != std::string::npos;
  };

  // A shell that waits for its command, whose tool gets the signal: with no
  // terminal to hang up, only the signal passed on can reach the command.
  // Each row's sleep is a command of its own, so a row never sees another's.
  struct Session {
    const char* name;
    // exec's; none for `app shell`, which is fed the sleep as its input.
    const char* execFlags;
  };
  const Session sessions[] = {{"app shell", nullptr}, {"exec -i -t", "-i -t"}, {"exec -i", "-i"}};
  struct Ending {
    const char* name;
    int signal;
  };
  const Ending endings[] = {{"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}};
  int seconds = 6000;
  for (const Session& session : sessions) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(session.name) + " " + ending.name);
      const std::string sleep = "sleep " + std::to_string(++seconds);
      // The tool's input is a pipe that the test holds open: it never ends.
      const std::string input = (harness.temporaryFolder() / ("input-" + std::to_string(seconds))).string();
      ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
      const UniqueFd writer(::open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(writer.valid());
      std::string command = "mirn app shell hello";
      if (session.execFlags) {
        command = std::string("mirn app exec ") + session.execFlags + " hello -- sh -c '" + sleep + "; echo after'";
      } else {
        const std::string line = sleep + "\n";
        ASSERT_EQ(::write(writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      const auto tool = harness.startShell("exec " + command + " < " + shellQuoted(input));
      ASSERT_TRUE(holdsWithin(30s, [&] { return runs(sleep); })) << tool->err();
      ASSERT_TRUE(holdsWithin(30s, [&] { return catchesSignal(tool->pid(), ending.signal); }))
          << "the tool does not watch for the signal";

      const auto signalled = Clock::now();
      const int status = tool->signalAndWait(ending.signal);
      // 0.05 s alone and beside busy loops.
      expectWithin("the tool's end", Clock::now() - signalled, 30s);
      // An interrupt ends the shell as it ends its command, and the tool with
      // the shell's status; the tool passes the others on, then ends by them.
      if (ending.signal == SIGINT) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << status;
      }
      EXPECT_TRUE(holdsWithin(30s, [&] { return !runs(sleep); })) << sleep << " still runs";
      EXPECT_EQ(tool->out(), "");
    }
  }
}

TEST(SessionEndEndToEnd, TerminalSessionsEndWithTheirInputOrAnInterruptAndLostOutputSetsTheStatus) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  EngineHarness& harness = engine.harness();

  // An input that is no terminal reaches the process through a pipe: it
  // reads exactly those bytes, then their end, whatever it does with its
  // terminal, and the session ends with its status. Each ends by itself
  // within a second or two, up to a few seconds loaded: a session that waits
  // for more input is ended by timeout (124).
  const std::string lateInput = shellQuoted((harness.temporaryFolder() / "late-input").string());
  const char* const rawReader =
      "mirn app exec -i -t hello -- sh -c 'stty raw -echo 2>/dev/null; echo raw; timeout 5 cat | od -An -c'";
  struct Ending {
    std::string script;
    std::string out;
    int status = 0;
  };
  for (const Ending& row :
       {Ending{"echo data | timeout 30 mirn app exec -i -t hello -- cat", "data\n"},
        Ending{"timeout 30 mirn app shell hello </dev/null", ""},
        Ending{"timeout 30 mirn app exec -i -t hello -- sh </dev/null", ""},
        Ending{std::string("printf 'abc\\n' | timeout 30 ") + rawReader, "raw\n   a   b   c  \\n\n"},
        Ending{std::string("printf abc | timeout 30 ") + rawReader, "raw\n   a   b   c\n"},
        // The line comes once the process has set its terminal up.
        Ending{"mkfifo " + lateInput + "; { timeout 30 " + rawReader + " <" + lateInput + "; echo \"status $?\"; } | { " +
                   "exec 3>" + lateInput + "; read line; printf 'abc\\n' >&3; exec 3>&-; cat; }",
               "   a   b   c  \\n\nstatus 0\n"},
        // A line editor's line that no line end ends.
        Ending{"printf 'echo hi; exit 4' | timeout 30 mirn app exec -i -t hello -- sh", "hi\n", 4},
        Ending{"printf 'touch /tmp/made' | timeout 30 mirn app exec -i -t hello -- sh && "
               "mirn app exec hello -- ls /tmp/made",
               "/tmp/made\n"},
        Ending{"printf 'exit 4' | timeout 30 mirn app shell hello", "", 4}}) {
    SCOPED_TRACE(row.script);
    const ProgramRun run = harness.shell(row.script);
    EXPECT_EQ(run.status, row.status) << describe(run);
    EXPECT_EQ(run.out, row.out) << describe(run);
    EXPECT_EQ(run.err, "mirn: the input is not a terminal: running without one\n") << describe(run);
  }

  // Ctrl-C where the terminal is not raw: the input, a FIFO open for
  // writing too, never ends.
  const std::string input = (harness.temporaryFolder() / "input").string();
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const auto tool = harness.startShell("exec mirn app exec -i -t hello -- sh -c 'echo started; exec cat' 0<> " +
                                       shellQuoted(input));
  ASSERT_TRUE(tool->waitForOutput("started", 30s)) << tool->err();
  const auto interrupted = Clock::now();
  const int status = tool->signalAndWait(SIGINT);
  expectWithin("the end after Ctrl-C", Clock::now() - interrupted, 30s);
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 130) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT))
      << status;

  // The tool's output lost, whatever the process's status: the reader went
  // before the tool wrote (after the process had written all it had), or
  // the output takes nothing.
  const std::string goneMark = shellQuoted((harness.temporaryFolder() / "reader-gone").string());
  const std::string awaitGone = "until [ -e " + goneMark + " ]; do sleep 0.01; done; ";
  const std::string gone = "| { exec 0<&-; touch " + goneMark + "; }";
  const char* const full = "mirn: write error: No space left on device\n";
  const char* const closed = "mirn: write error: Bad file descriptor\n";
  struct Loss {
    const char* flags;
    const char* command;
    std::string before;
    std::string tail;
    const char* status;
    const char* message;
  };
  for (const Loss& row : {Loss{"-i", "echo hi", awaitGone, gone, "141", ""},
                          Loss{"-t", "echo hi", awaitGone, gone, "141", ""},
                          Loss{"-i", "seq 1 300000", "", ">/dev/full", "1", full},
                          Loss{"-t", "seq 1 300000", "", ">/dev/full", "1", full},
                          Loss{"-i", "seq 1 300000", "", ">&-", "1", closed},
                          Loss{"-t", "seq 1 300000", "", ">&-", "1", closed}}) {
    SCOPED_TRACE(std::string(row.flags) + " " + row.command + " " + row.tail);
    const ProgramRun run = harness.shell("rm -f " + goneMark + "; { " + row.before + "mirn app exec " + row.flags +
                                         " hello -- " + row.command + " </dev/null; echo $? >&2; } " + row.tail);
    EXPECT_EQ(run.err, std::string(row.message) + row.status + "\n") << describe(run);
  }
  // A reader that takes a part and goes, whether or not a write of the tool
  // came after it: the process writes all it has and ends only once the
  // reader has gone (its shell quiet about the sleep that is killed), so the
  // tool never ends before that. The reader kills the sleep once there is
  // one: on a loaded machine the shell may not have started it yet.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ProgramRun run = harness.shell(
        "{ mirn app exec -i hello -- sh -c 'seq 1 10000; exec 2>/dev/null; sleep 600 || true' </dev/null; echo $? >&2; } | "
        "{ head -c 10 >/dev/null; exec 0<&-; "
        "until mirn app exec hello -- killall sleep 2>/dev/null; do sleep 0.1; done; }");
    EXPECT_EQ(run.err, "141\n") << "attempt " << attempt << ": " << describe(run);
  }
}

TEST(SessionEndEndToEnd, InputForATerminalWhoseProcessClosedItCostsTheEngineNothing) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  EngineHarness& harness = engine.harness();
  // The tool's input is a terminal (script's) that yes keeps feeding until
  // the test stops it: script reads its input to the end, also after the
  // tool has gone. A test that fails before that kills only the shell: the
  // feed then ends with it, else it and script would spin for good.
  const std::string stop = (harness.temporaryFolder() / "stop").string();
  const auto session = harness.startShell(
      "until [ -e " + shellQuoted(stop) + " ] || ! kill -0 $$ 2>/dev/null; do yes | head -c 1000000; done | "
      "script -qec \"mirn app exec -i -t hello -- sh -c 'exec </dev/null >/dev/null 2>&1; touch /tmp/closed; "
      "sleep 600 || true'\" /dev/null");
  const auto closed = [&] { return engine.run({"app", "exec", "hello", "--", "test", "-e", "/tmp/closed"}).status == 0; };
  ASSERT_TRUE(holdsWithin(30s, closed));

  // The terminal's other side is closed for good; input keeps coming.
  // An engine that kept passing it on would spend most of a core: a tenth of
  // one over three seconds is far above an idle engine's work.
  const long before = processorTicks(harness.enginePid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(processorTicks(harness.enginePid()) - before, sysconf(_SC_CLK_TCK) * 3 / 10) << "the engine kept working";
  // The input ends, so script can end once the tool has.
  std::ofstream(stop).close();
  // The process ends once the sleep is ended; the session with it.
  engine.run({"app", "exec", "hello", "--", "killall", "sleep"});
  const std::optional<int> status = session->waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the session outlived its process";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(session->out().find("not a terminal"), std::string::npos) << session->out();
}

TEST(SessionEndEndToEnd, AToolWhoseInputAnotherReaderTookEndsWithItsProcess) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  EngineHarness& harness = engine.harness();
  // The tool reads a FIFO that the test both writes and reads: tools that
  // share one input all wake when a chunk comes, and those that find it
  // taken must not wait in a read for more. The test takes the chunk between
  // the tool's poll() and its read, every time.
  const std::string fifo = (harness.temporaryFolder() / "input").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const UniqueFd input(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  const std::string toolPid = (harness.temporaryFolder() / "tool.pid").string();
  const auto session = harness.startShell("echo $$ > " + toolPid +
                                          "; exec mirn app exec -i hello -- sh -c 'echo started; exec sleep 1000' < " +
                                          fifo);
  ASSERT_TRUE(session->waitForOutput("started", 30s)) << session->err();
  struct stat shared {};
  ASSERT_EQ(::fstat(input.get(), &shared), 0);
  pid_t forwarder = 0;
  const auto waitsForInput = [&] {
    return (forwarder = threadPollingOn(std::stoi(runtime::readTextFile(toolPid)), shared)) != 0;
  };
  ASSERT_TRUE(holdsWithin(30s, waitsForInput)) << "no thread of the tool waits for its input";
  {
    PollReturnHold hold(forwarder);
    ASSERT_EQ(::write(input.get(), "taken\n", 6), 6);
    ASSERT_EQ(hold.runToReturn(), 1) << "the tool's poll() did not find the input";
    char taken[16];
    ASSERT_EQ(::read(input.get(), taken, sizeof taken), 6);
  }
  // Finding nothing, it waits for more in poll(): no spin, no read that waits.
  EXPECT_TRUE(holdsWithin(30s, [&] { return threadPollingOn(std::stoi(runtime::readTextFile(toolPid)), shared) == forwarder; }))
      << "the tool's input forwarding does not wait in poll() once its input was taken";

  const auto began = Clock::now();
  const ProgramRun ended = engine.run({"app", "exec", "hello", "--", "killall", "sleep"});
  ASSERT_EQ(ended.status, 0) << describe(ended);
  const std::optional<int> status = session->waitForExit(60s);
  // 0.4 s alone, up to 0.9 s beside busy loops.
  expectWithin("the process's end and the tool's", Clock::now() - began, 30s);
  ASSERT_TRUE(status.has_value()) << "the tool waited for more input after its process had ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 143) << *status;
}

}  // namespace
}  // namespace mirn::testing
