// A launch concerns its own data root only: a shutdown of a root with no
// engine ends at once while another root's engine is slow to start on the
// same control socket, whether that launch names its root or takes its
// default one from an environment of its own, and waits for a launch that
// takes this root as its default one. And an engine that was never
// given its data root ends with its launcher: a launcher killed while its
// engine's wrapper waits, or while its engine listens unconfigured, leaves no
// engine, and the next launch starts a new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "logic/control/control_socket.h"
#include "logic/control/lock_holder.h"
#include "program_run.h"
#include "support/process_state.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using cli::testing::shellQuoted;
using namespace std::chrono_literals;

// How long a process the test waits for may take to end: it ends at once,
// and does not end at all when its launcher's end does not reach it.
constexpr auto kEndBound = 10s;

// An executable script `path` standing in for the engine: it writes its
// process id to `pidFile`, runs `before`, then execs the engine program on
// the command line it was given, so that the engine keeps its process id.
void writeEngineWrapper(const fs::path& path, const fs::path& pidFile, const std::string& before,
                        const fs::path& engine) {
  std::ofstream(path) << "#!/bin/sh\necho $$ > " << pidFile.string() << "\n"
                      << before << "\nexec " << engine.string() << " \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A shell line that waits until `file` is there.
std::string untilMade(const fs::path& file) { return "until [ -e " + file.string() + " ]; do sleep 0.1; done"; }

// A wrapper in the harness's temporary folder whose engine never starts: it
// writes its process id to `pidFile` and waits for a file nobody makes, so
// its launch holds its turn on the control socket until it is killed.
struct NeverStartingEngine {
  fs::path wrapper;
  fs::path pidFile;
};
NeverStartingEngine neverStartingEngine(const EngineHarness& harness) {
  const fs::path base = harness.temporaryFolder();
  NeverStartingEngine engine{base / "slow-engine", base / "wrapper.pid"};
  writeEngineWrapper(engine.wrapper, engine.pidFile, untilMade(base / "go"), harness.program("mirn-engine"));
  return engine;
}

// The process id a wrapper wrote, once it has.
std::optional<pid_t> wrapperPid(const fs::path& pidFile) {
  std::ifstream file(pidFile);
  pid_t pid = 0;
  if (!(file >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

// Waits until a wrapper has written its process id; 0 when none came.
pid_t waitForWrapper(const fs::path& pidFile) {
  pid_t pid = 0;
  holdsWithin(60s, [&] {
    const std::optional<pid_t> written = wrapperPid(pidFile);
    pid = written.value_or(0);
    return written.has_value();
  });
  return pid;
}

// The process holding the data root's lock (its engine), or -1.
pid_t rootEngine(const EngineHarness& harness) {
  const std::optional<UniqueFd> lock = control::openLockFile(harness.dataRoot());
  const std::optional<UniqueFd> holder = lock ? control::lockHolder(*lock) : std::nullopt;
  return holder ? control::processIdOf(*holder) : -1;
}

TEST(LaunchScopeEndToEnd, AnotherRootsSlowLaunchLeavesTheShutdownOfARootWithoutEngineAlone) {
  EngineHarness harness;
  const fs::path base = harness.temporaryFolder();
  const auto [wrapper, pidFile] = neverStartingEngine(harness);
  // Another user's HOME and XDG folders; the same temporary folder, so the
  // same default control socket.
  const fs::path other = base / "other";
  std::string otherUser;
  for (const char* folder : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(other / folder);
    otherUser += std::string(folder) + "=" + (other / folder).string() + " ";
  }

  struct Row {
    std::string name;
    std::string launch;
  };
  const std::string slowLaunch = "mirn-launch --engine " + wrapper.string() + " --timeout 60";
  const std::vector<Row> rows{
      {"naming its root", "exec " + slowLaunch + " --data-root " + (base / "root2").string()},
      {"naming no root in another user's environment", "exec env " + otherUser + slowLaunch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(pidFile);
    std::unique_ptr<RunningProgram> launch = harness.startShell(row.launch);
    // The wrapper runs: the launch holds its turn on the control socket.
    const pid_t slow = waitForWrapper(pidFile);
    ASSERT_GT(slow, 0) << launch->err();

    const auto began = std::chrono::steady_clock::now();
    const ProgramRun shutdown =
        harness.run("mirn-launch", {"--shutdown", "--data-root", harness.dataRoot().string(), "--timeout", "10"}, 60s);
    expectWithin("shutdown of a root without engine beside another root's launch",
                 std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
    EXPECT_EQ(shutdown.err, "");

    // The other launch goes with its wrapper, which never became an engine.
    launch->signalAndWait(SIGKILL);
    EXPECT_TRUE(holdsWithin(kEndBound, [&] { return hasEnded(slow); }));
    if (!hasEnded(slow)) ::kill(slow, SIGKILL);
  }
}

// A launch of this root counts however it comes to the root: here it names
// none, and its own default one, a relative MIRN_PREFIX of its environment
// taken from its working folder, is this one. The shutdown waits for it up to
// its timeout, and then fails saying so.
TEST(LaunchScopeEndToEnd, ALaunchOfTheRootByItsOwnDefaultHoldsTheShutdownUp) {
  EngineHarness harness;
  const auto [wrapper, pidFile] = neverStartingEngine(harness);
  const fs::path root = harness.dataRoot();
  std::unique_ptr<RunningProgram> launch =
      harness.startShell("cd " + shellQuoted(root.parent_path().string()) + " && exec env MIRN_PREFIX=" +
                         shellQuoted(root.filename().string()) + " mirn-launch --engine " +
                         shellQuoted(wrapper.string()) + " --timeout 60");
  const pid_t slow = waitForWrapper(pidFile);
  ASSERT_GT(slow, 0) << launch->err();

  const ProgramRun shutdown =
      harness.run("mirn-launch", {"--shutdown", "--data-root", root.string(), "--timeout", "1"}, 60s);
  EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
  EXPECT_EQ(shutdown.err, "mirn-launch: an engine of " + root.string() +
                              " may still start: a launch in progress did not end within 1 s\n");

  launch->signalAndWait(SIGKILL);
  EXPECT_TRUE(holdsWithin(kEndBound, [&] { return hasEnded(slow); }));
  if (!hasEnded(slow)) ::kill(slow, SIGKILL);
}

TEST(LaunchScopeEndToEnd, AnEngineWhoseLauncherWasKilledBeforeItHeldItsRootEnds) {
  EngineHarness harness;
  const fs::path base = harness.temporaryFolder();
  const fs::path pidFile = base / "wrapper.pid";
  const fs::path go = base / "go";
  const std::string root = harness.dataRoot().string();

  struct Row {
    std::string name;
    // Run by the wrapper before it execs the engine.
    std::string before;
    // Holds once the launcher is to be killed.
    std::function<bool()> ready;
  };
  const std::vector<Row> rows{
      // Before the engine program runs: the wrapper waits (as a slow one
      // would) until the launcher has gone.
      {"while the wrapper waits", untilMade(go), [] { return true; }},
      // The engine listens on the control socket, and its launcher (stopped
      // by the wrapper) has not configured it.
      {"while the engine listens unconfigured", "kill -STOP $PPID",
       [&] {
         try {
           control::ControlClient::connect(harness.controlSocket().string());
           return true;
         } catch (const control::ControlSocketError&) {
           return false;
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(pidFile);
    fs::remove(go);
    const fs::path wrapper = base / "wrapped-engine";
    writeEngineWrapper(wrapper, pidFile, row.before, harness.program("mirn-engine"));
    std::unique_ptr<RunningProgram> launch =
        harness.start("mirn-launch", {"--control-socket", harness.controlSocket().string(), "--engine",
                                      wrapper.string(), "--data-root", root, "--timeout", "60"});
    const pid_t started = waitForWrapper(pidFile);
    ASSERT_GT(started, 0) << launch->err();
    ASSERT_TRUE(holdsWithin(60s, row.ready));

    launch->signalAndWait(SIGKILL);
    std::ofstream(go).close();
    // Neither the wrapper nor the engine it would have become is left.
    EXPECT_TRUE(holdsWithin(kEndBound, [&] { return hasEnded(started); }))
        << "the engine the killed launcher started still runs";

    // The next launch starts an engine of its own, which serves the root.
    const ProgramRun next = harness.run("mirn-launch", {"--control-socket", harness.controlSocket().string(),
                                                        "--data-root", root, "--timeout",
                                                        std::to_string(kLaunchBound.count())},
                                        kLaunchBound * 2);
    EXPECT_EQ(next.status, 0) << describe(next);
    const pid_t engine = rootEngine(harness);
    EXPECT_GT(engine, 0);
    EXPECT_NE(engine, started) << "the next launch took the engine the killed launcher left";
    const ProgramRun shutdown = harness.run("mirn-launch", {"--shutdown", "--data-root", root}, 120s);
    EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
    if (!hasEnded(started)) ::kill(started, SIGKILL);
  }
}

}  // namespace
}  // namespace mirn::testing
