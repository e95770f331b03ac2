// Starts, stops, removals and execs end, and say what became of the app, when
// the OCI runtime fails under them: crun killed right after it made a
// container, `crun create` or `crun start` hanging until a stop or the
// runtime's call deadline ends it, a kill that fails or hangs, deletes that
// fail or hang, a runtime that floods its error output, an exec that hangs.
// One engine serves every case, with a short call deadline; each leaves no
// app behind. Apart, with engines of their own that a Shutdown or SIGTERM
// ends: pending crun and ip calls that a gone tool, a stop, the Shutdown or
// SIGTERM ends, and teardowns of a container whose output pipes a process
// outside it holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/crun_faults.h"
#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "models/environment_guard.h"
#include "own_holdings.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;

// Ten times above what each step takes on a loaded machine; a hang fails it.
constexpr auto kFaultStepBound = 30s;
// The engine's deadline for one runtime call, short for the test, and how a
// call killed there is named after "crun <subcommand>".
constexpr auto kCallDeadline = 8s;
constexpr const char* kOverrun = " did not end within 8 s and was killed";
// For the rows where only a stop, the Shutdown or the engine's end may end a
// pending call: a deadline far above every step.
constexpr auto kLongCallDeadline = 300s;
// A stop's grace before it kills, the engine's default.
constexpr auto kEngineStopGrace = 10s;
// The most an error of a flooding runtime may print.
constexpr std::size_t kMostErrorText = 64 * 1024;

// Installs demo-hello as `name` without starting it.
void installStopped(const DemoEngine& engine, const std::string& name) {
  const ProgramRun installed = engine.run(
      {"catalog", "install", "demo-hello", "--name", name, "--no-start", "--random-port", "--var", "OWNER=owner"});
  ASSERT_EQ(installed.status, 0) << describe(installed);
}

// `mirn` with `arguments` started; its end awaited up to `bound`, failing
// the test when it runs on (then it is killed).
ProgramRun boundedRun(DemoEngine& engine, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds bound = kFaultStepBound) {
  const std::unique_ptr<RunningProgram> program = engine.harness().start("mirn", arguments);
  std::optional<int> status = program->waitForExit(bound);
  EXPECT_TRUE(status.has_value()) << "still running after " << bound.count() << " ms: mirn " << arguments.at(0) << " "
                                  << arguments.at(1) << "\n"
                                  << program->out() << program->err();
  if (!status) status = program->signalAndWait(SIGKILL);
  return ProgramRun{WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, program->out(), program->err()};
}

// Awaits the end of `program`, a `mirn` already started, which must fail
// saying `text`.
void expectFailureSaying(RunningProgram& program, const std::string& text) {
  const std::optional<int> status = program.waitForExit(kFaultStepBound);
  ASSERT_TRUE(status.has_value()) << "still running: " << text;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  EXPECT_NE(program.err().find(text), std::string::npos) << program.err();
}

class RuntimeFaultsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deadline_ = std::make_unique<ScopedEnvironmentVariable>(
        "MIRN_RUNTIME_CALL_DEADLINE_MS", std::to_string(std::chrono::milliseconds(kCallDeadline).count()));
    faults_ = std::make_unique<CrunFaults>();
    engine_ = std::make_unique<DemoEngine>(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{},
                                           faults_->launcher());
  }
  static void TearDownTestSuite() {
    engine_.reset();
    faults_.reset();
    deadline_.reset();
  }
  void TearDown() override {
    for (const char* subcommand : {"create", "start", "kill", "delete", "exec"}) faults_->pass(subcommand);
  }

  static void installStopped(const std::string& name) { mirn::testing::installStopped(*engine_, name); }
  // `mirn` with `arguments`, failing the test when it takes `bound` or more.
  static ProgramRun timedRun(const std::vector<std::string>& arguments, std::chrono::milliseconds bound = kFaultStepBound) {
    const auto started = std::chrono::steady_clock::now();
    ProgramRun run = engine_->run(arguments);
    std::string step = "mirn";
    for (const std::string& argument : arguments) step += " " + argument;
    expectWithin(step, std::chrono::steady_clock::now() - started, bound);
    return run;
  }
  // The app's line in `app list`.
  static std::string listed(const std::string& name) {
    const ProgramRun list = engine_->run({"app", "list"});
    EXPECT_EQ(list.status, 0) << describe(list);
    const std::size_t at = list.out.find(name);
    if (at == std::string::npos) return {};
    return list.out.substr(at, list.out.find('\n', at) - at);
  }

  static ProgramRun boundedRun(const std::vector<std::string>& arguments,
                               std::chrono::milliseconds bound = kFaultStepBound) {
    return mirn::testing::boundedRun(*engine_, arguments, bound);
  }

  static inline std::unique_ptr<ScopedEnvironmentVariable> deadline_;
  static inline std::unique_ptr<CrunFaults> faults_;
  static inline std::unique_ptr<DemoEngine> engine_;
};

TEST_F(RuntimeFaultsEndToEnd, CrunKilledAfterItCreatedTheContainerFailsTheStartAndTheRemovalLeavesNothing) {
  installStopped("killed");
  faults_->set("create", CrunFault::killItself);
  const ProgramRun start = timedRun({"app", "start", "killed"});
  EXPECT_NE(start.status, 0) << describe(start);
  EXPECT_NE(start.err.find("crun was killed by signal 9"), std::string::npos) << describe(start);
  faults_->pass("create");

  const ProgramRun removal = timedRun({"app", "remove", "--force", "killed"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine_->harness().ociContainers(), std::vector<std::string>{});
}

TEST_F(RuntimeFaultsEndToEnd, StopEndsAStartWhoseCrunCallHangs) {
  for (const std::string subcommand : {"create", "start"}) {
    SCOPED_TRACE(subcommand);
    const std::string name = "hanging-" + subcommand;
    installStopped(name);
    faults_->set(subcommand, CrunFault::hang);
    const std::unique_ptr<RunningProgram> start = engine_->harness().start("mirn", {"app", "start", name});
    ASSERT_TRUE(holdsWithin(60s, [&] {
      const std::vector<std::string> calls = faults_->calls();
      return std::find(calls.begin(), calls.end(), subcommand + " hang") != calls.end();
    })) << start->out() << start->err();

    const ProgramRun stop = timedRun({"app", "stop", name});
    EXPECT_EQ(stop.status, 0) << describe(stop);
    const std::optional<int> started = start->waitForExit(kFaultStepBound);
    ASSERT_TRUE(started.has_value()) << "the start still runs";
    const std::string line = listed(name);
    EXPECT_TRUE(line.find("stopped") != std::string::npos || line.find("error") != std::string::npos) << line;

    faults_->pass(subcommand);
    const ProgramRun removal = timedRun({"app", "remove", "--force", name});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
}

TEST_F(RuntimeFaultsEndToEnd, RemovalFailsNamingAFailedDeleteAndSucceedsOnceDeleteWorks) {
  engine_->installHello("undeleted", "owner", freeLoopbackPort());
  const std::vector<std::string> containers = engine_->harness().ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  faults_->set("delete", CrunFault::fail);
  const ProgramRun refused = timedRun({"app", "remove", "--force", "undeleted"});
  EXPECT_NE(refused.status, 0) << describe(refused);
  EXPECT_NE(refused.err.find("cannot delete container " + containers.front()), std::string::npos)
      << describe(refused);
  EXPECT_EQ(engine_->harness().ociContainers(), containers);

  faults_->pass("delete");
  const ProgramRun removal = timedRun({"app", "remove", "--force", "undeleted"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine_->harness().ociContainers(), std::vector<std::string>{});
}

// A kill that fails or hangs: the engine signals the container's init (its
// own child) itself, so the stop ends within its grace and the deadline, and
// the app is listed as its container is.
TEST_F(RuntimeFaultsEndToEnd, AStopEndsAndSaysWhatBecameOfTheAppWhenCrunKillFailsOrHangs) {
  for (const CrunFault fault : {CrunFault::fail, CrunFault::hang}) {
    const std::string name = fault == CrunFault::fail ? "kill-fails" : "kill-hangs";
    SCOPED_TRACE(name);
    engine_->installHello(name, "owner", freeLoopbackPort());
    faults_->set("kill", fault);
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun stop = boundedRun({"app", "stop", name}, kEngineStopGrace + kCallDeadline + kFaultStepBound);
    expectWithin("app stop", std::chrono::steady_clock::now() - started, kEngineStopGrace + kCallDeadline);
    EXPECT_EQ(stop.status, 0) << describe(stop);
    EXPECT_EQ(appInList(*engine_, name)["status"], "stopped");
    faults_->pass("kill");
    const ProgramRun removal = timedRun({"app", "remove", "--force", name});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
}

// Five removals whose deletes hang until their deadline hold no thread that
// another app's start needs; each fails naming the delete, and succeeds once
// delete works.
TEST_F(RuntimeFaultsEndToEnd, DeletesThatHangHoldNoOtherAppsStartAndEachRemovalFailsNamingCrun) {
  constexpr int kRemovals = 5;
  std::vector<std::string> names;
  for (int index = 0; index < kRemovals; ++index) {
    names.push_back("undeletable-" + std::to_string(index));
    engine_->installHello(names.back(), "owner", freeLoopbackPort());
  }
  installStopped("bystander");
  faults_->set("delete", CrunFault::hang);
  std::vector<std::unique_ptr<RunningProgram>> removals;
  for (const std::string& name : names) {
    removals.push_back(engine_->harness().start("mirn", {"app", "remove", "--force", name}));
  }
  // Four of them would hold every thread of a runtime pool of four, until
  // their deadline: the other app's start ends while every one of them is
  // still pending, which is what shows it waited for none.
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults_->count("delete hang") >= 4; }));
  const ProgramRun start = boundedRun({"app", "start", "bystander"});
  EXPECT_EQ(start.status, 0) << describe(start);
  for (const auto& removal : removals) EXPECT_FALSE(removal->waitForExit(0s).has_value()) << "a removal has ended";
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults_->count("delete hang") == kRemovals; }));
  faults_->pass("delete");

  for (std::size_t index = 0; index < removals.size(); ++index) {
    SCOPED_TRACE(names[index]);
    expectFailureSaying(*removals[index], std::string("crun delete") + kOverrun);
    const ProgramRun removal = timedRun({"app", "remove", "--force", names[index]});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
  const ProgramRun removal = timedRun({"app", "remove", "--force", "bystander"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine_->harness().ociContainers(), std::vector<std::string>{});
}

// `crun start` writing 200 MB to its error output: the start and two installs
// fail with a short message, and the list and the engine's memory stay small
// (its peak, which a flood kept whole would raise by the flood's size).
TEST_F(RuntimeFaultsEndToEnd, AFloodingRuntimeFailsWithAShortMessageAndLeavesTheListWorking) {
  installStopped("flooded");
  faults_->set("start", CrunFault::flood);
  const ProgramRun start = boundedRun({"app", "start", "flooded"});
  EXPECT_NE(start.status, 0) << start.status;
  EXPECT_NE(start.err.find("cannot start container"), std::string::npos) << start.err.substr(0, 1024);
  EXPECT_LT(start.out.size() + start.err.size(), kMostErrorText);

  const pid_t engine = engine_->harness().enginePid();
  // The peak resident size counts from here.
  std::ofstream("/proc/" + std::to_string(engine) + "/clear_refs") << "5";
  const std::int64_t before = statusBytes(engine, "VmRSS");
  for (const std::string name : {"flooded-install-0", "flooded-install-1"}) {
    SCOPED_TRACE(name);
    const ProgramRun installed = boundedRun({"catalog", "install", "demo-hello", "--name", name, "--random-port",
                                             "--var", "OWNER=owner"});
    EXPECT_NE(installed.status, 0) << installed.status;
    EXPECT_LT(installed.out.size() + installed.err.size(), kMostErrorText);
  }
  const ProgramRun list = timedRun({"app", "list"});
  EXPECT_EQ(list.status, 0) << describe(list);
  const std::int64_t peak = statusBytes(engine, "VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak, before + 60 * 1024 * 1024) << before << " bytes before, a peak of " << peak;

  faults_->pass("start");
  for (const std::string name : {"flooded", "flooded-install-0", "flooded-install-1"}) {
    const ProgramRun removal = timedRun({"app", "remove", "--force", name});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
}

// A hanging `crun exec`: unary and interactive execs end at the deadline;
// execs whose tool went and the app's removal leave no crun behind and no
// engine thread.
TEST_F(RuntimeFaultsEndToEnd, ExecsWhoseCrunHangsEndAndLeaveNothing) {
  engine_->installHello("execs", "owner", freeLoopbackPort());
  const pid_t engine = engine_->harness().enginePid();
  const OwnHoldings level = ownHoldingsOf(engine);
  faults_->set("exec", CrunFault::hang);
  // Both at once: each waits for the deadline.
  std::vector<std::unique_ptr<RunningProgram>> execs;
  execs.push_back(engine_->harness().start("mirn", {"app", "exec", "execs", "--", "true"}));
  execs.push_back(engine_->harness().start("mirn", {"app", "exec", "-i", "execs", "--", "true"}));
  for (const auto& exec : execs) {
    const std::optional<int> status = exec->waitForExit(kCallDeadline + kFaultStepBound);
    ASSERT_TRUE(status.has_value()) << "an exec still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    EXPECT_NE(exec->err().find(std::string("crun exec") + kOverrun), std::string::npos) << exec->err();
  }

  constexpr std::size_t kAbandoned = 6;
  const std::size_t hangsBefore = faults_->count("exec hang");
  std::vector<std::unique_ptr<RunningProgram>> abandoned;
  for (std::size_t index = 0; index < kAbandoned; ++index) {
    abandoned.push_back(engine_->harness().start("mirn", {"app", "exec", "execs", "--", "true"}));
  }
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults_->count("exec hang") >= hangsBefore + kAbandoned; }));
  for (const auto& exec : abandoned) exec->signalAndWait(SIGKILL);
  const ProgramRun removal = timedRun({"app", "remove", "--force", "execs"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults_->hangingProcesses().empty(); }))
      << faults_->hangingProcesses().size() << " crun calls still hang";
  // The app's own container and its forwarders have gone too.
  std::string growth;
  EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] {
    growth = growthSince(level, ownHoldingsOf(engine));
    return growth.empty();
  })) << growth;
}

// A hanging `crun create` or `crun start` that nobody stops: the start fails
// at the deadline, naming the call, and the app is not left starting.
TEST_F(RuntimeFaultsEndToEnd, AStartWhoseCrunCallHangsFailsAtTheDeadline) {
  for (const std::string subcommand : {"create", "start"}) {
    SCOPED_TRACE(subcommand);
    const std::string name = "overdue-" + subcommand;
    installStopped(name);
    faults_->set(subcommand, CrunFault::hang);
    const ProgramRun start = boundedRun({"app", "start", name});
    EXPECT_NE(start.status, 0) << describe(start);
    EXPECT_NE(start.err.find("crun " + subcommand + kOverrun), std::string::npos)
        << describe(start);
    const std::string status = appInList(*engine_, name)["status"];
    EXPECT_TRUE(status == "stopped" || status == "error") << status;
    faults_->pass(subcommand);
    const ProgramRun removal = timedRun({"app", "remove", "--force", name});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
}

// With a call deadline far above every step, what ends a pending call at
// once: the exec's tool going (unary or interactive), and the engine's
// Shutdown (a stop's hung kill, a removal's hung delete). One engine, which
// the Shutdown ends.
TEST(RuntimeCallsEndedEndToEnd, AGoneToolAndAShutdownEndPendingCallsAtOnce) {
  const ScopedEnvironmentVariable deadline("MIRN_RUNTIME_CALL_DEADLINE_MS",
                                           std::to_string(std::chrono::milliseconds(kLongCallDeadline).count()));
  CrunFaults faults;
  DemoEngine engine(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{}, faults.launcher());
  engine.installHello("stopped-at-shutdown", "owner", freeLoopbackPort());
  engine.installHello("removed-at-shutdown", "owner", freeLoopbackPort());

  faults.set("exec", CrunFault::hang);
  for (const std::vector<std::string>& exec : {std::vector<std::string>{"app", "exec", "stopped-at-shutdown", "--", "true"},
                                              std::vector<std::string>{"app", "exec", "-i", "stopped-at-shutdown", "--", "true"}}) {
    SCOPED_TRACE(exec.at(2));
    const std::size_t hangsBefore = faults.count("exec hang");
    const std::unique_ptr<RunningProgram> tool = engine.harness().start("mirn", exec);
    ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults.count("exec hang") > hangsBefore; }));
    tool->signalAndWait(SIGKILL);
    EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults.hangingProcesses().empty(); }))
        << "the exec's crun still hangs after its tool went";
  }
  faults.pass("exec");

  // The removal's stop kills as usual; its delete hangs. Then the other
  // app's stop, whose kill hangs.
  faults.set("delete", CrunFault::hang);
  const std::unique_ptr<RunningProgram> removal =
      engine.harness().start("mirn", {"app", "remove", "--force", "removed-at-shutdown"});
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults.count("delete hang") == 1; }));
  faults.set("kill", CrunFault::hang);
  const std::unique_ptr<RunningProgram> stop = engine.harness().start("mirn", {"app", "stop", "stopped-at-shutdown"});
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults.count("kill hang") == 1; }));
  // What the Shutdown's own stops and clean-up call works.
  faults.pass("kill");
  faults.pass("delete");
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun shutdown = engine.harness().run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", engine.harness().dataRoot().string()}, 120s);
  expectWithin("the Shutdown", std::chrono::steady_clock::now() - started, kFaultStepBound);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);

  const std::optional<int> stopped = stop->waitForExit(kFaultStepBound);
  ASSERT_TRUE(stopped.has_value()) << "the stop still runs";
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << *stopped << "\n" << stop->err();
  expectFailureSaying(*removal, "crun delete was ended: the engine is shutting down");
  EXPECT_EQ(faults.hangingProcesses(), std::vector<pid_t>{});
}

// With a call deadline far above every step: `ip netns add` hanging in four
// apps' starts holds no thread another app's start needs, and a stop of one
// of them ends its start at once; `ip netns del` hanging in a removal. The
// engine's Shutdown then ends every pending ip call and answers. One engine,
// which the Shutdown ends.
TEST(RuntimeCallsEndedEndToEnd, HungIpCallsHoldNoOtherAppAndTheShutdownEndsThem) {
  const ScopedEnvironmentVariable deadline("MIRN_RUNTIME_CALL_DEADLINE_MS",
                                           std::to_string(std::chrono::milliseconds(kLongCallDeadline).count()));
  IpFaults ip;
  DemoEngine engine(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{}, ip.launcher());
  engine.installHello("removed-at-shutdown", "owner", freeLoopbackPort());
  constexpr int kHeld = 4;
  std::vector<std::string> held;
  for (int index = 0; index < kHeld; ++index) {
    held.push_back("held-" + std::to_string(index));
    installStopped(engine, held.back());
  }
  installStopped(engine, "bystander");

  ip.set("netns add", CrunFault::hang);
  std::vector<std::unique_ptr<RunningProgram>> starts;
  for (const std::string& name : held) starts.push_back(engine.harness().start("mirn", {"app", "start", name}));
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return ip.count("netns add hang") == kHeld; }));
  ip.pass("netns add");

  const ProgramRun stop = boundedRun(engine, {"app", "stop", held.front()});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  EXPECT_TRUE(starts.front()->waitForExit(kFaultStepBound).has_value()) << "the stopped app's start still runs";
  const ProgramRun start = boundedRun(engine, {"app", "start", "bystander"});
  EXPECT_EQ(start.status, 0) << describe(start);
  for (std::size_t index = 1; index < starts.size(); ++index) {
    EXPECT_FALSE(starts[index]->waitForExit(0s).has_value()) << held[index] << "'s start has ended";
  }

  ip.set("netns del", CrunFault::hang);
  const std::unique_ptr<RunningProgram> removal =
      engine.harness().start("mirn", {"app", "remove", "--force", "removed-at-shutdown"});
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return ip.count("netns del hang") == 1; }));
  // What the Shutdown's own stops and clean-up call works.
  ip.pass("netns del");
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun shutdown = engine.harness().run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", engine.harness().dataRoot().string()}, 120s);
  expectWithin("the Shutdown", std::chrono::steady_clock::now() - started, kFaultStepBound);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);

  for (std::size_t index = 1; index < starts.size(); ++index) {
    EXPECT_TRUE(starts[index]->waitForExit(kFaultStepBound).has_value()) << held[index] << "'s start still runs";
  }
  expectFailureSaying(*removal, "ip netns del was ended: the engine is shutting down");
  EXPECT_EQ(ip.hangingProcesses(), std::vector<pid_t>{});
}

// A `crun create` that hangs holds no other app's start, whose sweep of what
// its container left meets the cgroup parents' lock that the create holds;
// an engine ended by SIGTERM while that create and an `ip netns add` hang
// leaves neither running.
TEST(RuntimeCallsEndedEndToEnd, AnEngineEndedBySigtermLeavesNoCallRunning) {
  const ScopedEnvironmentVariable deadline("MIRN_RUNTIME_CALL_DEADLINE_MS",
                                           std::to_string(std::chrono::milliseconds(kLongCallDeadline).count()));
  CrunFaults crun;
  IpFaults ip;
  DemoEngine engine(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{},
                    ProgramFaults::launcher({&crun, &ip}));
  for (const char* name : {"created-at-term", "started-beside", "attached-at-term"}) installStopped(engine, name);
  crun.set("create", CrunFault::hang);
  const std::unique_ptr<RunningProgram> created = engine.harness().start("mirn", {"app", "start", "created-at-term"});
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return crun.count("create hang") == 1; }));
  crun.pass("create");
  const ProgramRun beside = boundedRun(engine, {"app", "start", "started-beside"});
  EXPECT_EQ(beside.status, 0) << describe(beside);

  ip.set("netns add", CrunFault::hang);
  const std::unique_ptr<RunningProgram> attached =
      engine.harness().start("mirn", {"app", "start", "attached-at-term"});
  ASSERT_TRUE(holdsWithin(kFaultStepBound, [&] { return ip.count("netns add hang") == 1; }));
  ip.pass("netns add");

  ASSERT_EQ(::kill(engine.harness().enginePid(), SIGTERM), 0);
  engine.harness().waitForEngine();
  EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] { return crun.hangingProcesses().empty(); }))
      << "the hung crun create outlived the engine";
  EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] { return ip.hangingProcesses().empty(); }))
      << "the hung ip netns add outlived the engine";
}

// A process outside the container holding its output pipes, as one that the
// runtime's create left behind would: each teardown of the container (a
// stop's, the Shutdown's) ends all the same, within its bound, and the app
// starts again. An engine of its own, which the Shutdown ends.
TEST(HeldOutputEndToEnd, TeardownsEndWhileAProcessOutsideTheContainerHoldsItsPipes) {
  CrunFaults faults;
  DemoEngine engine(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{}, faults.launcher());
  const ProgramRun installed = engine.run(
      {"catalog", "install", "demo-hello", "--name", "held", "--no-start", "--random-port", "--var", "OWNER=owner"});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  // Every container of the app gets a holder of its own.
  faults.set("create", CrunFault::holdOutput);
  for (const std::string step : {"start", "stop", "start", "stop", "start"}) {
    SCOPED_TRACE(step);
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = engine.run({"app", step, "held"});
    expectWithin("app " + step, std::chrono::steady_clock::now() - started, kFaultStepBound);
    ASSERT_EQ(run.status, 0) << describe(run);
  }
  EXPECT_EQ(faults.count("create hold-output"), 3u);
  EXPECT_EQ(faults.outputHolders().size(), 3u);

  const auto started = std::chrono::steady_clock::now();
  const ProgramRun shutdown = engine.harness().run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", engine.harness().dataRoot().string()}, 120s);
  expectWithin("the Shutdown", std::chrono::steady_clock::now() - started, kFaultStepBound);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);

  // The holders are the test's to end.
  for (const pid_t holder : faults.outputHolders()) ::kill(holder, SIGKILL);
  EXPECT_TRUE(holdsWithin(kFaultStepBound, [&] { return faults.outputHolders().empty(); }));
}

}  // namespace
}  // namespace mirn::testing
