// Two apps whose root filesystem images are one file (hard links to one
// inode), started at the same moment: the image is attached to one loop
// device only, the start that comes second fails naming that device, as it
// does when the two starts come one after the other, and the image stays
// whole. A filesystem mounted through two devices would be written by two
// caches that know nothing of each other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SharedImageStartsEndToEnd, StartsAtOnceAttachOneImageOnce) {
  // The ticker has no health check: a start ends once its container runs.
  DemoEngine engine({}, {fs::path(MIRN_E2E_CATALOG)});
  EngineHarness& harness = engine.harness();
  const std::array<std::string, 2> names{"twin-a", "twin-b"};
  const auto imageOf = [](const fs::path& app) { return app / "containers" / "clock" / "rootfs.ext4"; };
  fs::path first;
  fs::path second;
  for (const std::string& name : names) {
    const ProgramRun install = engine.run({"catalog", "install", "ticker", "--name", name});
    ASSERT_EQ(install.status, 0) << describe(install);
    if (first.empty()) first = imageOf(onlyAppFolder(harness));
    const ProgramRun stop = engine.run({"app", "stop", name});
    ASSERT_EQ(stop.status, 0) << describe(stop);
  }
  for (const auto& entry : fs::directory_iterator(harness.dataRoot() / "apps")) {
    if (imageOf(entry.path()) != first) second = imageOf(entry.path());
  }
  ASSERT_TRUE(fs::remove(second));
  fs::create_hard_link(first, second);
  const std::array<fs::path, 2> images{first, second};

  int doubleAttachments = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // The first starts of a new engine set up its container manager
    // together and go on from there side by side: what users do after a
    // reboot, and the timing under which the two starts meet.
    const ProgramRun shutdown = harness.run("mirn-launch", {"--shutdown", "--data-root", harness.dataRoot().string()});
    ASSERT_EQ(shutdown.status, 0) << describe(shutdown);
    ASSERT_EQ(harness.waitForEngine(), 0);
    harness.startEngine();
    const control::PingReply ping = harness.configureAndPing();
    ASSERT_FALSE(ping.error) << *ping.error;
    std::array<std::unique_ptr<RunningProgram>, 2> starts;
    for (std::size_t app = 0; app < 2; ++app) starts[app] = harness.start("mirn", {"app", "start", names[app]});
    std::array<bool, 2> started{};
    for (std::size_t app = 0; app < 2; ++app) {
      const std::optional<int> status = starts[app]->waitForExit(120s);
      ASSERT_TRUE(status.has_value());
      started[app] = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    const std::vector<std::string> devices = loopDevicesOf(harness);
    if (devices.size() > 1) ++doubleAttachments;
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_NE(started[0], started[1]) << "both starts ended alike";
    // The other start names the device and where the first mounts it.
    for (std::size_t app = 0; app < 2; ++app) {
      if (started[app] || devices.size() != 1) continue;
      const std::string error = starts[app]->err();
      const std::string named = images[app].string() + " is still attached to /dev/" + devices.front() + ", ";
      EXPECT_NE(error.find(named), std::string::npos) << error;
      EXPECT_NE(error.find("mounted on " + rootFilesystemMount(harness)), std::string::npos) << error;
    }
    for (std::size_t app = 0; app < 2; ++app) {
      if (!started[app]) continue;
      const ProgramRun stop = engine.run({"app", "stop", names[app]});
      ASSERT_EQ(stop.status, 0) << describe(stop);
    }
  }
  EXPECT_EQ(doubleAttachments, 0) << "of 20 attempts";
  const ProgramRun check = harness.shell("/usr/sbin/e2fsck -fn '" + first.string() + "'", 120s);
  EXPECT_EQ(check.status, 0) << describe(check);
}

}  // namespace
}  // namespace mirn::testing
