// What a killed engine leaves is removed by the next runtime on its data
// root, and only that; and a host without the tools says what it lacks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/leftover_child.h"
#include "platform/unique_fd.h"
#include "registry/test_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/leftovers.h"
#include "runtime/linux/loop_mount.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ContainerTest;

// Runs `work` with the process's stderr in a file; returns what was written.
template <class Work>
std::string capturingStderr(Work work) {
  // The process id keeps test processes that run side by side out of each other's file.
  const fs::path file = fs::temp_directory_path() / ("mirn-stderr-" + std::to_string(::getpid()));
  // Keeps the real stderr open under another number, so it can be put back after `work`.
  const UniqueFd saved(::dup(STDERR_FILENO));
  {
    // Needed only until dup2() has copied it to stderr; the copy stays open when this one closes.
    const UniqueFd target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(target.get(), STDERR_FILENO);
  }
  work();
  ::dup2(saved.get(), STDERR_FILENO);
  std::string text = readTextFile(file.string());
  fs::remove(file);
  return text;
}

TEST_F(ContainerTest, AKilledEnginesContainersAreRemovedAndOthersKept) {
  // Belongs to the fixture's own data root. It must still answer at the end, which shows that the
  // removal keeps to the crashed root.
  auto other = boot("other-web", {"httpd", "-f", "-p", "80", "-h", "/www"});
  const std::string otherAddress = testing::addressOf(other.handle->networkInterfaces().at(0));

  const fs::path crashedRoot = testing::makeTemporaryFolder("mirn-crashed");
  for (const char* name : {"left-a", "left-b"}) testing::copySnapshot(testing::leftoverRootfs(crashedRoot, name));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto& reaper = ChildReaper::instance();
  // /proc/self/exe is this test binary again, started with the child's flag and with the write end
  // of the pipe as its stdout.
  const pid_t child = reaper.spawn(SpawnRequest{{"/proc/self/exe", testing::kLeftoverChildFlag, crashedRoot.string(),
                                                 testing::busyboxImage().storeRoot.string(),
                                                 testing::busyboxImage().reference},
                                                {},
                                                -1,
                                                writeEnd.get(),
                                                -1});
  // The child has its own copy. If this one stayed open, a child that died early would not end the
  // pipe, and the read below would block.
  writeEnd.reset();
  std::string said;
  char buffer[64];
  // A read may return only part of the word, such as "rea", so the pieces are gathered before the
  // search. The loop also ends at the end of the pipe or on an error, which the assertion below
  // turns into a failure.
  for (ssize_t count; said.find("ready") == std::string::npos && (count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(count));
  }
  ASSERT_NE(said.find("ready"), std::string::npos) << "the child engine failed";
  ::kill(child, SIGKILL);
  // Once the child is reaped it is really gone, and what is still there counts as left behind.
  reaper.wait(child);

  const ContainerHost crashedHost(crashedRoot.string(), {});
  // Both containers must have outlived their engine, or the checks below would pass with nothing
  // to remove.
  ASSERT_EQ(crashedHost.ociRuntime()->list().size(), 2u);

  std::unique_ptr<LinuxRuntime> restarted;
  // Making the runtime is what removes the leftovers; it reports each kind on stderr, which is
  // captured for that reason.
  const std::string log = capturingStderr([&] { restarted = std::make_unique<LinuxRuntime>(crashedRoot.string()); });
  EXPECT_NE(log.find("Removed leftover container"), std::string::npos) << log;
  EXPECT_NE(log.find("Removed leftover network namespace"), std::string::npos) << log;
  EXPECT_NE(log.find("Removed leftover address lease"), std::string::npos) << log;

  EXPECT_TRUE(crashedHost.ociRuntime()->list().empty());
  EXPECT_FALSE(fs::exists(crashedHost.bundlesFolder()));
  EXPECT_TRUE(mountsBelow(crashedHost.engineFolder()).empty());
  for (const AttachedLoopDevice& device : attachedLoopDevices()) {
    // The slash at the end keeps a neighbouring folder whose name merely begins the same from
    // matching.
    EXPECT_FALSE(device.backingFile.starts_with(crashedRoot.string() + "/")) << device.device;
  }
  for (const char* name : {"left-a", "left-b"}) {
    const std::string ociId = ContainerHost::ociIdFor(name);
    EXPECT_FALSE(fs::exists(netnsPath(crashedHost.netnsNameFor(ociId))));
    EXPECT_FALSE(fs::exists("/sys/class/net/" + crashedHost.vethNameFor(ociId)));
  }
  for (const auto& folder : crashedHost.cgroups().foldersOf(crashedHost.engineCgroupParent())) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_TRUE(crashedHost.leases().releaseAll().empty());

  // The engine of this fixture's data root was not touched.
  EXPECT_EQ(testing::httpStatus(otherAddress, 80), 200);
  // The runtime goes before the folders it works in. The engine folder is removed separately from
  // the data root.
  restarted.reset();
  fs::remove_all(crashedHost.engineFolder());
  fs::remove_all(crashedRoot);
}

TEST_F(ContainerTest, DeletingEverythingLeavesNoEmptyFolderOfTheEngine) {
  auto web = boot("web", {"sleep", "1000"});
  auto other = boot("other", {"sleep", "1000"});
  const ContainerHost& host = runtime_->host();
  // Makes sure that the folder was there, so its absence after deleteAll() means something.
  ASSERT_TRUE(fs::exists(host.engineFolder()));
  runtime_->deleteAll();
  EXPECT_FALSE(fs::exists(host.engineFolder()));
  // Named hierarchies such as name=systemd included.
  for (const auto& folder : host.cgroups().foldersOf(host.engineCgroupParent())) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

TEST(Availability, AHostWithoutTheToolsNamesEach) {
  const fs::path empty = testing::makeTemporaryFolder("mirn-empty-path");
  LinuxRuntimeOptions options;
  // The tools are looked for in an empty folder, so the result does not depend on what the host
  // has installed.
  options.searchPath = empty.string();
  LinuxRuntime runtime(empty.string(), options);
  const auto missing = runtime.missingRequirements();
  for (const std::string expected : {"an OCI runtime (crun or runc)", "catatonit", "ip (iproute2)"}) {
    EXPECT_NE(std::find(missing.begin(), missing.end(), expected), missing.end()) << expected;
  }
  try {
    runtime.checkAvailable();
    FAIL() << "the host must be unsupported";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::unsupported);
    // The exception must name the missing tool, not only carry the code, as its text is what tells
    // a user what to install.
    EXPECT_NE(std::string(error.what()).find("catatonit"), std::string::npos);
  }
  // With the default search path the same folder must pass, but only root can expect that, so
  // other users skip it.
  if (::geteuid() == 0) {
    EXPECT_NO_THROW(LinuxRuntime(empty.string()).checkAvailable());
  }
  fs::remove_all(runtime.host().engineFolder());
  fs::remove_all(empty);
}

}  // namespace
}  // namespace mirn::runtime
