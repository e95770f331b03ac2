// What a user's stop or removal of an app does to its sessions, and what
// the engine keeps after large command outputs: a stop bounds the output a
// reader that never reads holds, as the engine's end does, and neither held
// sessions nor large replies leave the engine holding more than before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "folder_open_hook.h"
#include "models/environment_guard.h"
#include "own_holdings.h"
#include "registry/test_registry.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The grace a stop gives the readers of a process's output, short enough for
// a test to wait it out (the engine's own is 30 s).
constexpr auto kStopGrace = 2s;

// A session whose process leaves a writer of far more than the pipes hold
// behind and ends, into a reader that never reads, as `| less` left open
// does. The writer ignores the hang-up a terminal's end sends it: one that
// died with the shell would leave an output that the tool may already hold
// whole, which then flows to its reader as a pipeline's does, stop or not.
// Its status and standard error go into files of `folder`.
class HeldSession {
 public:
  HeldSession(const EngineHarness& harness, const std::filesystem::path& folder, const std::string& flags)
      : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string status = (folder / "status").string();
    const std::string reader = (folder / "reader").string();
    session_ = harness.startShell("{ mirn app exec " + flags +
                                  " hello -- sh -c '(trap \"\" HUP; exec seq 1 3000000) & sleep 2; exit 3' </dev/null 2>" +
                                  (folder / "err").string() + "; echo $? > " + status + ".new; mv " + status +
                                  ".new " + status + "; } | sh -c 'echo $$ > " + reader + ".new; mv " + reader +
                                  ".new " + reader + "; exec sleep 100000'");
    EXPECT_TRUE(holdsWithin(30s, [&] { return std::filesystem::exists(reader); })) << "no reader";
  }

  ~HeldSession() {
    const std::string reader = read("reader");
    if (!reader.empty()) ::kill(std::stoi(reader), SIGKILL);
    if (!session_->waitForExit(60s)) ADD_FAILURE() << "a session outlived its reader";
  }

  bool ended() const { return std::filesystem::exists(folder_ / "status"); }
  std::string read(const std::string& name) const { return runtime::readTextFile((folder_ / name).string()); }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<RunningProgram> session_;
};

TEST(SessionStopsEndToEnd, AStopOrRemovalEndsSessionsWhoseReadersTakeNothing) {
  const ScopedEnvironmentVariable grace("MIRN_OUTPUT_DRAIN_GRACE_MS",
                                        std::to_string(std::chrono::milliseconds(kStopGrace).count()));
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  engine.installHello("hello", "Ada", port);
  const pid_t enginePid = harness.enginePid();
  // Sessions of each kind that end by themselves first: what the engine then
  // holds is what it keeps for good.
  const ProgramRun warmUp = harness.shell(
      "mirn app exec -i hello -- echo warm </dev/null & mirn app exec -t hello -- echo warm </dev/null & wait");
  ASSERT_EQ(warmUp.status, 0) << describe(warmUp);
  const OwnHoldings level = ownHoldingsOf(enginePid);

  struct Row {
    const char* flags;
    std::vector<std::string> action;
  };
  for (const Row& row : {Row{"-i", {"app", "stop", "hello"}}, Row{"-t", {"app", "stop", "hello"}},
                         Row{"-i", {"app", "remove", "--force", "hello"}}}) {
    SCOPED_TRACE(std::string(row.flags) + " " + row.action[1]);
    const std::filesystem::path folder = harness.temporaryFolder() / (row.flags + 1) / row.action[1];
    const HeldSession session(harness, folder, row.flags);
    ASSERT_TRUE(holdsWithin(30s, [&] { return engine.run({"app", "exec", "hello", "--", "pidof", "seq"}).status == 0; }));
    // Its process has ended by now, or ends with the stop.
    const ProgramRun action = engine.run(row.action);
    ASSERT_EQ(action.status, 0) << describe(action);
    // The grace, then the cut: 2-3 s alone.
    const auto began = Clock::now();
    EXPECT_TRUE(holdsWithin(60s, [&] { return session.ended(); })) << "the tool outlived the " << row.action[1];
    expectWithin("the session's end after the " + row.action[1], Clock::now() - began, 60s);
    EXPECT_NE(session.read("status"), "0\n");
    EXPECT_NE(session.read("err").find("was cut"), std::string::npos) << session.read("err");

    // The engine keeps nothing for the session, whose reader still holds
    // what the tool wrote.
    std::string growth;
    EXPECT_TRUE(holdsWithin(30s, [&] {
      growth = growthSince(level, ownHoldingsOf(enginePid));
      return growth.empty();
    })) << growth;
    if (row.action[1] == "stop") {
      const ProgramRun start = engine.run({"app", "start", "hello"});
      ASSERT_EQ(start.status, 0) << describe(start);

    }
  }
}

// A tool that goes (Ctrl-C, a closed window) while its session's start is
// still running, and whose start then fails: the engine gives back what
// the session held, the tool's streams among them.
TEST(SessionStopsEndToEnd, AToolGoneDuringAStartThatFailsLeavesNothingHeld) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const pid_t enginePid = harness.enginePid();
  const ProgramRun warmUp = harness.shell("mirn app exec -i hello -- echo warm </dev/null");
  ASSERT_EQ(warmUp.status, 0) << describe(warmUp);
  const OwnHoldings level = ownHoldingsOf(enginePid);

  // The start is held where it first reads the container's configuration,
  // and that read then fails.
  const std::vector<std::string> containers = harness.ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  const std::filesystem::path configuration = runtime::LinuxRuntimeOptions{}.runRoot + "/" +
                                              runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string()) +
                                              "/b/" + containers.front() + "/config.json";
  FolderOpenHook hook(configuration, [] {}, FolderOpenHook::Opener::held);
  if (!hook.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  const std::unique_ptr<RunningProgram> tool = harness.start("mirn", {"app", "exec", "-i", "hello", "--", "true"});
  ASSERT_TRUE(hook.waitForOpen(60s));
  tool->signalAndWait(SIGKILL);
  ASSERT_TRUE(harness.engineLogShows("is being started: it is withdrawn if its start fails"));
  hook.refuse();

  std::string growth;
  EXPECT_TRUE(holdsWithin(30s, [&] {
    growth = growthSince(level, ownHoldingsOf(enginePid));
    return growth.empty();
  })) << growth;
}

TEST(SessionStopsEndToEnd, LargeCommandOutputsGiveTheEnginesMemoryBack) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const pid_t enginePid = harness.enginePid();
  const ProgramRun warmUp = harness.shell("mirn app exec hello -- echo warm & mirn app exec hello -- echo warm & wait");
  ASSERT_EQ(warmUp.status, 0) << describe(warmUp);
  const std::int64_t start = statusBytes(enginePid, "VmRSS");
  ASSERT_GT(start, 0);

  // Twenty outputs of 15 MB, under the reply's limit, four at a time: each
  // call's buffers come from the arena of the thread that serves it, which
  // kept hundreds of MB after as few.
  const ProgramRun calls = harness.shell(
      "for round in $(seq 5); do for call in 1 2 3 4; do "
      "mirn app exec hello -- head -c 15000000 /dev/zero | wc -c & done; wait; done",
      600s);
  ASSERT_EQ(calls.status, 0) << describe(calls);
  EXPECT_EQ(calls.out, [] {
    std::string sizes;
    for (int call = 0; call < 20; ++call) sizes += "15000000\n";
    return sizes;
  }());

  std::int64_t now = 0;
  EXPECT_TRUE(holdsWithin(30s, [&] {
    now = statusBytes(enginePid, "VmRSS");
    return now - start < 10 * 1024 * 1024;
  })) << "from " << start / 1024 << " kB to " << now / 1024 << " kB";
}

}  // namespace
}  // namespace mirn::testing
