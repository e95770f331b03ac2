// Interactive sessions whose output readers are slow, stop reading or go
// away, and commands whose callers go: a slow reader gets all of the output
// however long after the process's end it takes it, a reader that never
// reads holds up nobody but its own session, a stop cuts what a reader has
// not taken within a grace and the tool says so, and a reader or caller that
// goes ends the writer, as in a shell pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "models/environment_guard.h"
#include "own_holdings.h"
#include "registry/test_registry.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a process called `name` runs in the app's container.
bool runsInApp(const DemoEngine& engine, const std::string& name) {
  return engine.run({"app", "exec", "hello", "--", "pidof", name}).status == 0;
}

// How many processes called `name` run in the app's container.
int processesInApp(const DemoEngine& engine, const std::string& name) {
  std::istringstream pids(engine.run({"app", "exec", "hello", "--", "pidof", name}).out);
  return static_cast<int>(std::distance(std::istream_iterator<std::string>(pids), std::istream_iterator<std::string>()));
}

// Sessions whose process writes far more than the pipes hold and ends,
// leaving a writer behind, into a reader that never reads, as `| less` left
// open does. Each reader's pid goes into a file of `folder`.
class StalledSessions {
 public:
  // Returns once every reader runs and the processes have had time to end.
  StalledSessions(const EngineHarness& harness, const std::filesystem::path& folder, unsigned count) {
    std::filesystem::create_directories(folder);
    for (unsigned index = 0; index < count; ++index) {
      const std::string readerPid = (folder / ("reader-" + std::to_string(index))).string();
      sessions_.push_back(harness.startShell(
          "mirn app exec -i hello -- sh -c '(seq 1 3000000 &); sleep 2; exit 3' </dev/null | "
          "sh -c 'echo $$ > " + readerPid + ".tmp; mv " + readerPid + ".tmp " + readerPid + "; exec sleep 100000'"));
      readerPids_.push_back(readerPid);
    }
    for (const std::string& file : readerPids_) {
      EXPECT_TRUE(holdsWithin(30s, [&] { return std::filesystem::exists(file); })) << "no reader " << file;
    }
    std::this_thread::sleep_for(3s);
  }

  // Kills the readers: each session then ends.
  ~StalledSessions() {
    for (const std::string& file : readerPids_) {
      if (std::filesystem::exists(file)) ::kill(std::stoi(runtime::readTextFile(file)), SIGKILL);
    }
    for (auto& session : sessions_) {
      if (!session->waitForExit(60s)) ADD_FAILURE() << "a session outlived its reader";
    }
  }

 private:
  std::vector<std::string> readerPids_;
  std::vector<std::unique_ptr<RunningProgram>> sessions_;
};

// More sessions than the engine has threads for short work.
unsigned manySessions() { return std::max(4u, std::thread::hardware_concurrency()) + 2; }

// The grace a stop gives the readers of a process's output, short enough
// for a test to wait it out (the engine's own is 30 s).
class ShortOutputGrace {
 public:
  static constexpr auto kGrace = 2s;

 private:
  ScopedEnvironmentVariable grace_{"MIRN_OUTPUT_DRAIN_GRACE_MS", std::to_string(std::chrono::milliseconds(kGrace).count())};
};

TEST(SessionReadersEndToEnd, ASlowReaderGetsAllOfTheOutputLongAfterTheProcesssEnd) {
  // Far shorter than the reader's wait: the process's end is no stop.
  const ShortOutputGrace grace;
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());

  // Each row guards a release of the ended process that would cut what is
  // still on its way: with pipes, a stop of the output pumps at the
  // process's end; with a terminal, that stop too, and a hang-up when the
  // release abandons the process's input. The process leaves a job that
  // writes far more than every pipe, terminal and buffer on the way holds
  // (ignoring the hang-up its terminal's session gets at the process's end),
  // so output is still on its way through the engine when the process ends,
  // whatever those buffers hold.
  constexpr int kCount = 100000;
  struct Row {
    const char* flags;
    bool terminal;
  };
  for (const Row& row : {Row{"-i", false}, Row{"-t", true}}) {
    SCOPED_TRACE(row.flags);
    const std::string command = "seq 1 " + std::to_string(kCount);
    const ProgramRun written = engine.run({"app", "exec", "hello", "--", "sh", "-c", command + " > /tmp/numbers"});
    ASSERT_EQ(written.status, 0) << describe(written);
    const ProgramRun numbers = engine.run({"app", "exec", "hello", "cat", "/tmp/numbers"});
    ASSERT_EQ(numbers.status, 0) << describe(numbers);
    std::string expected;
    for (const char character : numbers.out) {
      if (row.terminal && character == '\n') expected += '\r';
      expected += character;
    }

    // The reader takes nothing until the test lets it.
    const std::filesystem::path own = harness.temporaryFolder() / (row.flags + 1);
    std::filesystem::create_directories(own);
    const std::string status = (own / "status").string();
    const std::string go = (own / "go").string();
    const std::string forked = std::string("/tmp/forked") + row.flags;
    const auto session = harness.startShell(
        "{ mirn app exec " + std::string(row.flags) + " hello -- sh -c 'trap \"\" HUP; " + command + " & : > " +
        forked + "' </dev/null; echo $? > " + status + ".new; mv " + status + ".new " + status + "; } | { while [ ! -e " +
        go + " ]; do sleep 0.1; done; cat > " + (own / "out").string() + "; }");
    // The process has forked its job; its end follows. (No return before the
    // reader may read: it would wait for good.)
    const auto hasForked = [&] { return engine.run({"app", "exec", "hello", "--", "test", "-e", forked}).status == 0; };
    EXPECT_TRUE(holdsWithin(60s, hasForked)) << "the process did not fork its job";
    // A release that stops the output ends it, at once or once the grace is
    // over, and the tool with it: the reader takes nothing until then, or
    // until five graces have passed (a release that waits for the reader
    // never ends the tool by itself).
    const bool endedEarly = holdsWithin(5 * ShortOutputGrace::kGrace, [&] { return std::filesystem::exists(status); });
    std::ofstream(go).close();
    ASSERT_TRUE(session->waitForExit(60s)) << "the session did not end once its reader read";
    EXPECT_FALSE(endedEarly) << "the tool ended before its reader read";
    EXPECT_EQ(runtime::readTextFile(status), "0\n") << session->err();
    const std::string received = runtime::readTextFile((own / "out").string());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the output differs";
  }
}

TEST(SessionReadersEndToEnd, ReadersThatNeverReadHoldUpNeitherTheApiNorAShutdown) {
  // The shutdown gives them the grace, and no more.
  const ShortOutputGrace grace;
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const pid_t enginePid = harness.enginePid();
  // As many sessions at once that end by themselves first: what the engine
  // then holds is what it keeps for good.
  const ProgramRun warmUp = harness.shell("for n in $(seq " + std::to_string(manySessions()) +
                                          "); do mirn app exec -i hello -- echo warm </dev/null & done; wait");
  ASSERT_EQ(warmUp.status, 0) << describe(warmUp);
  const OwnHoldings level = ownHoldingsOf(enginePid);

  {
    StalledSessions stalled(harness, harness.temporaryFolder() / "first", manySessions());
    // Their processes have ended; the API answers all along (the tool gives
    // up on an engine that does not answer its ping within 3 s).
    for (int call = 0; call < 5; ++call) {
      const ProgramRun list = harness.run("mirn", {"app", "list"}, 30s);
      ASSERT_EQ(list.status, 0) << describe(list);
      std::this_thread::sleep_for(500ms);
    }
  }
  // Nothing per session stays: every thread of the engine's own, descriptor
  // and process comes back to its level (gRPC's pools may keep what the calls
  // that waited long grew them by: they are not the engine's).
  std::string growth;
  const auto backToLevel = [&] {
    growth = growthSince(level, ownHoldingsOf(enginePid));
    return growth.empty();
  };
  EXPECT_TRUE(holdsWithin(30s, backToLevel)) << growth;

  StalledSessions stalled(harness, harness.temporaryFolder() / "second", manySessions());
  // Up to 3.4 s beside busy loops.
  const auto began = Clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()}, 90s);
  expectWithin("shutdown beside stalled sessions", Clock::now() - began, 60s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  const std::string engineFolder = "/run/mirn/" + runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string());
  EXPECT_EQ(processesOf("crun", engineFolder), std::vector<pid_t>{});
}

TEST(SessionReadersEndToEnd, AStopThatCutsWhatAStalledReaderHasNotTakenEndsTheToolWithAnError) {
  const ShortOutputGrace grace;
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const std::filesystem::path own = harness.temporaryFolder();
  // The reader takes nothing until the tool has ended, then all there is;
  // the process writes far more than the pipes hold, so the tool itself
  // waits to write when the stop comes.
  const std::string readerStarted = (own / "reader-started").string();
  const std::string status = (own / "status").string();
  const auto session = harness.startShell(
      "{ mirn app exec -i hello -- seq 1 1000000 </dev/null 2>" + (own / "err").string() + "; echo $? > " + status +
      ".new; mv " + status + ".new " + status + "; } | { touch " + readerStarted + "; while [ ! -e " + status +
      " ]; do sleep 0.1; done; cat > " + (own / "out").string() + "; }");
  ASSERT_TRUE(holdsWithin(30s, [&] { return std::filesystem::exists(readerStarted); }));
  ASSERT_TRUE(holdsWithin(30s, [&] { return runsInApp(engine, "seq"); }));

  const auto began = Clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()}, 90s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  // The stop itself, then the grace: 2.3 s alone, up to 4.3 s beside busy
  // loops.
  expectWithin("shutdown beside a stalled reader", Clock::now() - began, 60s);
  EXPECT_EQ(harness.waitForEngine(), 0);

  ASSERT_TRUE(session->waitForExit(90s)) << "the tool did not end after the stop";
  expectWithin("the session's end", Clock::now() - began, 80s);
  const std::string toolStatus = runtime::readTextFile(status);
  EXPECT_NE(toolStatus, "0\n");
  EXPECT_NE(toolStatus, "137\n") << "the tool reported the process's end, not the cut";
  const std::string errors = runtime::readTextFile((own / "err").string());
  EXPECT_NE(errors.find("was cut"), std::string::npos) << errors;
  EXPECT_LT(std::filesystem::file_size(own / "out"), 6'888'896u);
}

TEST(SessionReadersEndToEnd, AReaderThatGoesEndsTheSessionAndItsProcess) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());

  struct Row {
    const char* flags;
    // What the tool says, then its status: its output was lost, whether its
    // process then ended by SIGPIPE or by SIGHUP from its terminal's hang-up.
    const char* err;
  };
  // The bounds only catch a tool or a process that stays: they stand ten
  // times above the work beside busy loops (the tool's end after head's:
  // 0.1-1.4 s alone, up to 6.2 s so loaded; yes's end after it: up to 1 s
  // alone, 3.8 s so loaded). A tool that never ends is ended by timeout and
  // then fails on its status.
  for (const Row& row : {Row{"-i", "141\n"}, Row{"-t", "141\n"},
                         Row{"-i -t", "mirn: the input is not a terminal: running without one\n141\n"}}) {
    SCOPED_TRACE(row.flags);
    const auto began = Clock::now();
    const ProgramRun run = harness.shell(std::string("{ timeout 90 mirn app exec ") + row.flags +
                                             " hello -- yes </dev/null; echo $? >&2; } | head -1",
                                         120s);
    expectWithin(std::string("exec ") + row.flags + " piped into head -1", Clock::now() - began, 60s);
    EXPECT_EQ(run.out.substr(0, 1), "y") << describe(run);
    EXPECT_EQ(run.err, row.err) << describe(run);
    EXPECT_TRUE(holdsWithin(60s, [&] { return !runsInApp(engine, "yes"); })) << "yes still runs";
    engine.run({"app", "exec", "hello", "--", "killall", "yes"});
  }

  // A tool killed while its process writes: the process goes, and the engine
  // drains nothing for nobody.
  auto tool = harness.startShell("exec mirn app exec -i hello -- yes </dev/null >/dev/null");
  ASSERT_TRUE(holdsWithin(30s, [&] { return runsInApp(engine, "yes"); }));
  tool->signalAndWait(SIGKILL);
  EXPECT_TRUE(holdsWithin(60s, [&] { return !runsInApp(engine, "yes"); })) << "yes still runs";
  const long before = processorTicks(harness.enginePid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(processorTicks(harness.enginePid()) - before, sysconf(_SC_CLK_TCK) * 3 / 10) << "the engine kept working";
  engine.run({"app", "exec", "hello", "--", "killall", "yes"});
}

// Callers of a unary exec that go (Ctrl-C) leave its output without a reader:
// each process ends at its next write, and the engine keeps nothing for it.
TEST(SessionReadersEndToEnd, CallersOfCommandsThatGoEndTheirWriters) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const pid_t enginePid = harness.enginePid();
  constexpr int kCallers = 4;
  // As many commands at once that end by themselves first: what the engine
  // then holds is what it keeps for good.
  const ProgramRun warmUp = harness.shell("for n in $(seq " + std::to_string(kCallers) +
                                          "); do mirn app exec hello -- echo warm & done; wait");
  ASSERT_EQ(warmUp.status, 0) << describe(warmUp);
  const OwnHoldings level = ownHoldingsOf(enginePid);

  std::vector<std::unique_ptr<RunningProgram>> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.push_back(harness.start("mirn", {"app", "exec", "hello", "--", "yes"}));
  }
  ASSERT_TRUE(holdsWithin(30s, [&] { return processesInApp(engine, "yes") == kCallers; }));
  for (auto& caller : callers) caller->signalAndWait(SIGINT);

  std::string growth;
  const auto nothingKept = [&] {
    growth = growthSince(level, ownHoldingsOf(enginePid));
    return processesInApp(engine, "yes") == 0 && growth.empty();
  };
  // 0.4-0.9 s alone, up to 3.3 s beside busy loops.
  EXPECT_TRUE(holdsWithin(60s, nothingKept)) << processesInApp(engine, "yes") << " yes left; the engine kept: " << growth;
  const long before = processorTicks(enginePid);
  std::this_thread::sleep_for(3s);
  EXPECT_LT(processorTicks(enginePid) - before, sysconf(_SC_CLK_TCK) * 3 / 10) << "the engine kept working";
  engine.run({"app", "exec", "hello", "--", "killall", "yes"});
}

}  // namespace
}  // namespace mirn::testing
