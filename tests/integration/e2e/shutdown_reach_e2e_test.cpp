// `mirn-launch --shutdown` reaches the engine of its own data root only, and
// finds it by who holds the root's lock now: a link an ended engine left that
// leads to another root's engine asks nothing of that engine, a lock on a
// filesystem whose device numbers differ from the kernel's table of locks
// (btrfs) still names its holder, and a process that took the lock and gave
// it to a child is never signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "e2e/demo_engine.h"
#include "e2e/held_start.h"
#include "registry/test_registry.h"
#include "runtime/linux/child_reaper.h"
#include "support/process_state.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Engine A of one data root was killed and left its app running; engine B
// of another root serves its app. A's link now leads to B's socket, as it
// would when B came up with A's process id and so A's socket folder.
TEST(ShutdownReachEndToEnd, AStaleLinkToAnotherRootsEngineLeavesThatEngineAlone) {
  DemoEngine first;
  EngineHarness& a = first.harness();
  const std::vector<std::string> left = first.crashWithHelloRunning("first");
  ASSERT_EQ(left.size(), 1u);

  DemoEngine second;
  EngineHarness& b = second.harness();
  const int port = freeLoopbackPort();
  second.installHello("second", "Bea", port);
  const fs::path link = a.dataRoot() / "engine.sock";
  fs::remove(link);
  fs::create_symlink(fs::read_symlink(b.dataRoot() / "engine.sock"), link);

  const ProgramRun shutdown =
      a.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", a.dataRoot().string()}, 120s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_NE(shutdown.out.find("removed container " + left[0] + "\n"), std::string::npos) << describe(shutdown);
  EXPECT_EQ(a.ociContainers(), std::vector<std::string>{});
  // B and its app were not touched.
  EXPECT_FALSE(hasEnded(b.enginePid()));
  EXPECT_EQ(b.ociContainers().size(), 1u);
  EXPECT_NE(second.page(port).find("Bea"), std::string::npos);
}

// A btrfs filesystem in a file, loop-mounted on `mountPoint` while it lives.
class BtrfsMount {
 public:
  BtrfsMount(const EngineHarness& harness, const fs::path& image, const fs::path& mountPoint)
      : mountPoint_(mountPoint) {
    fs::create_directories(mountPoint);
    { std::ofstream(image).close(); }
    fs::resize_file(image, 300u << 20);
    const ProgramRun made = harness.shell("mkfs.btrfs -q " + image.string() + " && mount -o loop " +
                                          image.string() + " " + mountPoint.string());
    mounted_ = made.status == 0;
    failure_ = describe(made);
  }
  ~BtrfsMount() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  BtrfsMount(const BtrfsMount&) = delete;
  BtrfsMount& operator=(const BtrfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }

 private:
  fs::path mountPoint_;
  bool mounted_ = false;
  std::string failure_;
};

// The data root on btrfs, the engine's start held right after it took the
// root's lock: the shutdown finds it and ends it within its timeout.
TEST(ShutdownReachEndToEnd, AStartOnBtrfsIsFoundAndEnded) {
  EngineHarness harness;
  ::setenv("MIRN_PREFIX", harness.dataRoot().c_str(), 1);
  // Made after the harness, so gone before it: the engine has ended by then.
  BtrfsMount btrfs(harness, harness.temporaryFolder() / "btrfs.img", harness.dataRoot());
  if (!btrfs.mounted()) GTEST_SKIP() << "cannot make a btrfs filesystem here: " << btrfs.failure();

  HeldStart start(harness, harness.temporaryFolder());
  if (!start.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
  ASSERT_TRUE(start.held());

  const auto began = std::chrono::steady_clock::now();
  const ProgramRun shutdown =
      harness.run("mirn-launch", {"--shutdown", "--data-root", harness.dataRoot().string(), "--timeout", "10"}, 120s);
  expectWithin("shutdown of a held start on btrfs", std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(shutdown.status, 0) << describe(shutdown);
  EXPECT_TRUE(hasEnded(harness.enginePid()));
  EXPECT_EQ(harness.waitForEngine(), 0);
}

// A process that is no engine holds the root's lock (a backup that keeps
// engines out; a process that took the lock, gave its descriptor to a child
// and closed its own, so that the kernel's table of locks still names the
// taker): the shutdown signals nothing and names the holder.
TEST(ShutdownReachEndToEnd, AHolderOfTheLockThatIsNoEngineIsNotSignalled) {
  struct Row {
    std::string holder;
    std::string script;
  };
  const std::vector<Row> rows{
      {"sleep",
       "( exec 9<>\"$1\"; flock -x 9; exec sleep 600 ) & "
       "until [ \"$(cat /proc/$!/comm)\" = sleep ]; do sleep 0.05; done; echo \"ready $$ $!\"; wait"},
      {"perl",
       "exec perl -e 'open(my $f, \">>\", $ARGV[0]) or die; flock($f, 2) or die; my $c = fork(); "
       "if ($c == 0) { sleep 600; exit 0; } close($f); $| = 1; print \"ready $$ $c\\n\"; sleep 600;' \"$1\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    EngineHarness harness;
    fs::create_directories(harness.dataRoot());
    const fs::path lock = harness.dataRoot() / "engine.lock";
    const std::unique_ptr<RunningProgram> taker =
        harness.startShell("set -- " + lock.string() + "; " + row.script);
    ASSERT_TRUE(taker->waitForOutput("\n", 30s)) << taker->err();
    std::istringstream ready(taker->out());
    std::string word;
    pid_t takerPid = 0, holderPid = 0;
    ready >> word >> takerPid >> holderPid;
    ASSERT_GT(holderPid, 0) << taker->out();

    const ProgramRun shutdown =
        harness.run("mirn-launch", {"--shutdown", "--data-root", harness.dataRoot().string()}, 120s);
    EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
    EXPECT_EQ(shutdown.err, "mirn-launch: " + lock.string() + " is held by pid " + std::to_string(holderPid) + " (" +
                                row.holder + "), not by an engine: nothing was stopped\n");
    EXPECT_FALSE(hasEnded(takerPid));
    EXPECT_FALSE(hasEnded(holderPid));
    ::kill(holderPid, SIGKILL);
  }
}

}  // namespace
}  // namespace mirn::testing
