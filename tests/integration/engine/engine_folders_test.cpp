// The folders the real engine makes on the host for its containers (its run
// folder below /run/mirn and its cgroup parent in every hierarchy, named ones
// included) after each clean end of the engine: an empty one goes with the
// engine, one that still holds a running container's state stays, and the
// next engine on the data root takes over what the last one left.
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "containers/busybox_image.h"
#include "engine/engine_grpc.h"
#include "engine/engine_harness.h"
#include "logic/registry_mirror.h"
#include "runtime/linux/cgroups.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/oci_runtime_cli.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

class EngineFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    RegistryMirror::set("docker.io", "http://" + registryHost);
  }

  // The engine's folders on the host: the runtime's state and bundles
  // folders and the engine's run folder, deepest first, then the cgroup
  // parent of its containers in every hierarchy (the engine runs in the
  // test's cgroup). Whether each is a cgroup.
  std::vector<std::pair<fs::path, bool>> engineFolders() const {
    const std::string engineNamespace = runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string());
    const fs::path runFolder = fs::path(runtime::LinuxRuntimeOptions{}.runRoot) / engineNamespace;
    std::vector<std::pair<fs::path, bool>> folders{{runFolder / "oci", false}, {runFolder / "b", false},
                                                   {runFolder, false}};
    const runtime::CgroupLayout cgroups = runtime::CgroupLayout::ofThisProcess();
    for (const std::string& folder :
         cgroups.foldersOf(runtime::joinCgroupPath(cgroups.ownPath(), "mirn-" + engineNamespace))) {
      folders.emplace_back(folder, true);
    }
    return folders;
  }

  // Each of the engine's folders that is there, marked when it is empty.
  std::vector<std::string> presentFolders() const {
    std::vector<std::string> present;
    for (const auto& [folder, isCgroup] : engineFolders()) {
      if (fs::is_symlink(folder) || !fs::is_directory(folder)) continue;
      // A cgroup folder always holds its control files: it is empty when it
      // has no child cgroup.
      bool empty = true;
      for (const auto& entry : fs::directory_iterator(folder)) empty = empty && isCgroup && !entry.is_directory();
      present.push_back(folder.string() + (empty ? " (empty)" : ""));
    }
    return present;
  }

  void startAndConfigure() {
    harness.startEngine();
    const control::PingReply ping = harness.configureAndPing();
    ASSERT_FALSE(ping.error) << *ping.error;
  }

  ProgramRun mirn(const std::string& arguments) const {
    return harness.shell("MIRN_PREFIX=" + harness.dataRoot().string() + " mirn " + arguments);
  }

  // Before the harness, which points TMPDIR at a folder of its own that goes
  // with it: the registry's files must outlive the test.
  const std::string registryHost = busyboxImage().registryHost;
  EngineHarness harness;
};

struct Ending {
  const char* name;
  std::function<void(EngineHarness&)> end;
  bool stopsContainers;
};

TEST_F(EngineFoldersTest, ACleanEndRemovesTheEnginesEmptyFoldersAndKeepsThoseOfRunningContainers) {
  const auto shutdown = [](bool stopContainers) {
    return [stopContainers](EngineHarness& engine) {
      EXPECT_TRUE(grpcShutdown(engine.dataRoot() / "engine.sock", stopContainers).ok());
    };
  };
  const auto signal = [](int number) {
    return [number](EngineHarness& engine) { ASSERT_EQ(::kill(engine.enginePid(), number), 0); };
  };
  const Ending endings[] = {
      {"Shutdown stopping the containers", shutdown(true), true},
      {"Shutdown leaving the containers", shutdown(false), false},
      {"SIGTERM", signal(SIGTERM), false},
      {"SIGINT", signal(SIGINT), false},
  };

  bool installed = false;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    // With a running container: what holds it stays unless it was stopped.
    ASSERT_NO_FATAL_FAILURE(startAndConfigure());
    const ProgramRun started = installed ? mirn("app start hello")
                                         : mirn("catalog install hello --name hello --var ADMIN_PASSWORD=pw");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    installed = true;
    ASSERT_FALSE(harness.ociContainers().empty());
    ending.end(harness);
    ASSERT_EQ(harness.waitForEngine(), 0);
    if (ending.stopsContainers) {
      EXPECT_EQ(presentFolders(), std::vector<std::string>{});
    } else {
      // Every folder holds the container that still runs.
      EXPECT_FALSE(harness.ociContainers().empty());
      const std::vector<std::string> present = presentFolders();
      EXPECT_EQ(present.size(), engineFolders().size());
      for (const std::string& folder : present) EXPECT_FALSE(folder.ends_with(" (empty)")) << folder;
    }

    // A new engine removes what the last one left running; ended the same
    // way with nothing running, it leaves no folder at all.
    ASSERT_NO_FATAL_FAILURE(startAndConfigure());
    EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
    const ProgramRun listed = mirn("-o json app list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("\"running\""), std::string::npos) << listed.out;
    ending.end(harness);
    ASSERT_EQ(harness.waitForEngine(), 0);
    EXPECT_EQ(presentFolders(), std::vector<std::string>{});
  }
}

// The OCI runtime, in the engine's own mount namespace, is a wrapper that
// holds every create for 8 seconds, with the lock the engine's clean-up of
// its empty folders also takes. SIGTERM during one ends the engine within
// its grace (2 seconds), while the create is still held, and the create
// ends with it; the next engine finds no container.
TEST_F(EngineFoldersTest, ASignalDuringALongCreateEndsTheEngineWithinTheGrace) {
  using namespace std::chrono_literals;
  const std::optional<std::string> crun = runtime::findExecutable("crun", runtime::LinuxRuntimeOptions{}.searchPath);
  ASSERT_TRUE(crun);
  const fs::path wrappers = harness.stateFolder() / "sbin";
  ASSERT_FALSE(crun->starts_with("/usr/local/sbin/")) << "the wrapper would shadow " << *crun;
  const fs::path held = harness.stateFolder() / "create-held";
  const fs::path ended = harness.stateFolder() / "create-ended";
  fs::create_directory(wrappers);
  std::ofstream(wrappers / "crun") << "#!/bin/sh\n"
                                   << "for word in \"$@\"; do\n"
                                   << "  if [ \"$word\" = create ]; then\n"
                                   << "    echo $$ >" << held << ".new && mv " << held << ".new " << held << "\n"
                                   << "    sleep 8\n"
                                   << "    " << *crun << " \"$@\"\n"
                                   << "    status=$?\n"
                                   << "    touch " << ended << "\n"
                                   << "    exit $status\n"
                                   << "  fi\n"
                                   << "done\n"
                                   << "exec " << *crun << " \"$@\"\n";
  fs::permissions(wrappers / "crun", fs::perms::owner_all);
  // The runtime looks in /usr/local/sbin first.
  const std::optional<std::string> unshare =
      runtime::findExecutable("unshare", runtime::LinuxRuntimeOptions{}.searchPath);
  ASSERT_TRUE(unshare);
  harness.startEngine({*unshare, "--mount", "--propagation", "slave", "--", "/bin/sh", "-c",
                       "mount --bind \"$0\" /usr/local/sbin && exec \"$@\"", wrappers.string()});
  ASSERT_FALSE(harness.configureAndPing().error);
  const ScopedEnvironmentVariable prefix("MIRN_PREFIX", harness.dataRoot().string());
  const auto install = harness.start("mirn", {"catalog", "install", "hello", "--name", "hello", "--var",
                                              "ADMIN_PASSWORD=pw"});
  ASSERT_TRUE(holdsWithin(60s, [&] { return fs::exists(held); })) << install->err();

  pid_t create = 0;
  std::ifstream(held) >> create;
  ASSERT_GT(create, 0);
  ASSERT_EQ(::kill(harness.enginePid(), SIGTERM), 0);
  EXPECT_EQ(harness.waitForEngine(), 0);
  // The create holds for 8 s: an engine that waited for it ends after it.
  EXPECT_FALSE(fs::exists(ended)) << "the engine ended only after the held create";
  // Nor does the create outlive the engine: the engine's end killed it.
  ASSERT_TRUE(holdsWithin(30s, [&] { return ::kill(create, 0) != 0; })) << "the held create outlived the engine";
  ASSERT_NO_FATAL_FAILURE(startAndConfigure());
  EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
