// Interactive sessions whose output readers stop reading or go away, and
// commands whose callers go: a reader that never reads holds up nobody but
// its own session, and a reader that goes ends the writer, as in a shell
// pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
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

TEST(SessionReadersEndToEnd, ReadersThatNeverReadHoldUpNeitherTheApiNorAShutdown) {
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
    for (const auto began = Clock::now(); Clock::now() - began < 10s;) {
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
  const auto began = Clock::now();
  const ProgramRun shutdown = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()}, 60s);
  expectWithin("shutdown beside stalled sessions", Clock::now() - began, 30s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  const std::string engineFolder = "/run/mirn/" + runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string());
  EXPECT_EQ(processesOf("crun", engineFolder), std::vector<pid_t>{});
}

TEST(SessionReadersEndToEnd, AReaderThatGoesEndsTheSessionAndItsProcess) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());

  struct Row {
    const char* flags;
    // The process's end: SIGPIPE, or SIGHUP from its terminal's hang-up.
    const char* status;
  };
  for (const Row& row : {Row{"-i", "141"}, Row{"-t", "129"}, Row{"-i -t", "129"}}) {
    SCOPED_TRACE(row.flags);
    const auto began = Clock::now();
    const ProgramRun run = harness.shell(std::string("{ timeout 30 mirn app exec ") + row.flags +
                                         " hello -- yes </dev/null; echo $? >&2; } | head -1");
    expectWithin(std::string("exec ") + row.flags + " piped into head -1", Clock::now() - began, 5s);
    EXPECT_EQ(run.out.substr(0, 1), "y") << describe(run);
    EXPECT_EQ(run.err, std::string(row.status) + "\n") << describe(run);
    EXPECT_TRUE(holdsWithin(5s, [&] { return !runsInApp(engine, "yes"); })) << "yes still runs";
    engine.run({"app", "exec", "hello", "--", "killall", "yes"});
  }

  // A tool killed while its process writes: the process goes, and the engine
  // drains nothing for nobody.
  auto tool = harness.startShell("exec mirn app exec -i hello -- yes </dev/null >/dev/null");
  ASSERT_TRUE(holdsWithin(30s, [&] { return runsInApp(engine, "yes"); }));
  tool->signalAndWait(SIGKILL);
  EXPECT_TRUE(holdsWithin(5s, [&] { return !runsInApp(engine, "yes"); })) << "yes still runs";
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
  EXPECT_TRUE(holdsWithin(5s, nothingKept)) << processesInApp(engine, "yes") << " yes left; the engine kept: " << growth;
  const long before = processorTicks(enginePid);
  std::this_thread::sleep_for(3s);
  EXPECT_LT(processorTicks(enginePid) - before, sysconf(_SC_CLK_TCK) * 3 / 10) << "the engine kept working";
  engine.run({"app", "exec", "hello", "--", "killall", "yes"});
}

}  // namespace
}  // namespace mirn::testing
