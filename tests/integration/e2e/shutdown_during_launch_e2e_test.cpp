// `mirn-launch --shutdown` issued at any moment of a launch (the engine not
// started yet, starting, taking the data root, starting its auto-start app)
// leaves no engine of the root running, and with --stop-containers no
// container either, or it fails saying an engine still runs. An engine that
// had to be ended by SIGTERM is said to have not answered, and a link loop a
// killed engine's socket link became counts as no engine serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo_engine.h"
#include "logic/control/lock_holder.h"
#include "proc_files.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process holding the data root's lock now (an engine of the root),
// held by a pidfd; none when nothing holds it.
std::optional<UniqueFd> rootLockHolder(const EngineHarness& harness) {
  const std::optional<UniqueFd> lock = control::openLockFile(harness.dataRoot());
  return lock ? control::lockHolder(*lock) : std::nullopt;
}

// Kills what holds the data root's lock, so that one failed row leaves the
// next ones a root of their own.
void killRootLockHolder(const EngineHarness& harness) {
  if (const std::optional<UniqueFd> holder = rootLockHolder(harness)) {
    ::syscall(SYS_pidfd_send_signal, holder->get(), SIGKILL, nullptr, 0);
    holdsWithin(10s, [&] { return !rootLockHolder(harness); });
  }
}

// Whether SIGTERM waits for the stopped process `pid`.
bool termPending(pid_t pid) {
  const std::optional<std::string> pending = statusField(pid, "ShdPnd");
  return pending && ((std::stoull(*pending, nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
}

TEST(ShutdownDuringLaunchEndToEnd, NoEngineOutlivesAShutdownIssuedAtAnyMomentOfALaunch) {
  DemoEngine demo;
  EngineHarness& harness = demo.harness();
  const std::string root = harness.dataRoot().string();
  demo.installHello("hello", "Ada", freeLoopbackPort());
  demo.setAutoStart("hello", true);

  // The engine answers nothing (stopped) until the shutdown has given up on
  // its call and sent SIGTERM: it then ends, and the shutdown succeeds, yet
  // says that the engine did not answer. From here on, engines come from
  // `mirn-launch` alone.
  ASSERT_EQ(::kill(harness.enginePid(), SIGSTOP), 0);
  const std::unique_ptr<RunningProgram> unanswered =
      harness.start("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", root, "--timeout", "1"});
  EXPECT_TRUE(holdsWithin(60s, [&] { return termPending(harness.enginePid()); }));
  ASSERT_EQ(::kill(harness.enginePid(), SIGCONT), 0);
  EXPECT_EQ(unanswered->waitForExit(120s), 0) << unanswered->err();
  EXPECT_EQ(unanswered->err(),
            "mirn-launch: the engine did not answer its Shutdown call within 1 s and was ended by SIGTERM\n");
  ASSERT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});

  struct Row {
    std::chrono::milliseconds delay;
    bool stopContainers;
  };
  // From before the launcher has its turn, through the engine's start and
  // the start of the auto-start app.
  const std::vector<Row> rows{{0ms, true},    {0ms, false},   {50ms, true},  {100ms, false},
                              {150ms, true},  {200ms, false}, {300ms, true}, {500ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE("shutdown " + std::to_string(row.delay.count()) + " ms after the launch" +
                 (row.stopContainers ? ", stopping containers" : ""));
    const std::unique_ptr<RunningProgram> launch =
        harness.start("mirn-launch", {"--data-root", root, "--timeout", std::to_string(kLaunchBound.count())});
    std::this_thread::sleep_for(row.delay);
    std::vector<std::string> arguments{"--shutdown", "--data-root", root};
    if (row.stopContainers) arguments.push_back("--stop-containers");
    const ProgramRun shutdown = harness.run("mirn-launch", arguments, 120s);
    // The launch ends once its engine answered, or ended: no engine of it
    // comes after.
    ASSERT_TRUE(launch->waitForExit(kLaunchBound).has_value()) << "the launch did not end";
    if (shutdown.status != 0) {
      // A failure must say that an engine still runs.
      EXPECT_NE(shutdown.err.find("still"), std::string::npos) << describe(shutdown);
    } else {
      const std::optional<UniqueFd> engine = rootLockHolder(harness);
      EXPECT_FALSE(engine) << "an engine of the root runs (pid " << control::processIdOf(*engine) << "); "
                           << describe(shutdown) << "\nlaunch:\n" << launch->err();
      if (row.stopContainers) {
        EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{}) << describe(shutdown);
      }
    }
    killRootLockHolder(harness);
  }

  // An engine killed while its app runs, its socket's link made a link to
  // itself: no engine serves there, and what it left goes.
  const std::unique_ptr<RunningProgram> launch = harness.start("mirn-launch", {"--data-root", root});
  ASSERT_EQ(launch->waitForExit(kLaunchBound), 0) << launch->err();
  ASSERT_TRUE(holdsWithin(60s, [&] { return harness.ociContainers().size() == 1; }));
  const std::vector<std::string> left = harness.ociContainers();
  killRootLockHolder(harness);
  const fs::path link = harness.dataRoot() / "engine.sock";
  fs::remove(link);
  fs::create_symlink(link.filename(), link);
  const ProgramRun looped = harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", root}, 120s);
  EXPECT_EQ(looped.status, 0) << describe(looped);
  EXPECT_NE(looped.out.find("removed container " + left[0] + "\n"), std::string::npos) << describe(looped);
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
