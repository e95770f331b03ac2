// A symbolic link put in place of the data root while the engine runs, or of
// a folder below the engine's own folders (`apps/`, `images/`, `snapshots/`),
// is never followed: an install and a removal make, write and remove in the
// root the engine opened at its start; the removal, the launch's migration, the
// launch and the install that reach a folder below fail naming the link or
// work on the folder the engine opened; what the link leads to keeps its
// bytes, its times and its entries. An instance keeps the
// folder it was found in, so its removal removes that folder. A data root
// reached through a link is resolved once: a Shutdown after a crash names
// the loop device held open, as it does for the plain path.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// A folder outside the engine's own, with a file and a folder of
// `folderName` in it, and the links `links` (name, target) made beside them,
// dated a day back: its state must never change.
class Canary {
 public:
  Canary(const fs::path& folder, const std::string& folderName,
         const std::vector<std::pair<std::string, fs::path>>& links = {})
      : folder_(folder) {
    fs::create_directories(folder_ / folderName / "data");
    std::ofstream(folder_ / folderName / "data" / "kept") << "not the engine's\n";
    std::ofstream(folder_ / "state.json") << "{}\n";
    const auto dayBack = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) fs::last_write_time(entry.path(), dayBack);
    for (const auto& [name, target] : links) fs::create_directory_symlink(target, folder_ / name);
    fs::last_write_time(folder_, dayBack);
    before_ = state();
  }

  const fs::path& folder() const { return folder_; }
  bool unchanged() const { return state() == before_; }

 private:
  // Every entry with its bytes (files; a large one, which only a followed
  // link puts there, by its size) and its time, the folder's own too.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> state() const {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> entries;
    entries["."] = {"", fs::last_write_time(folder_)};
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      // A link by what it names: its target's time is not the canary's.
      if (entry.is_symlink()) {
        entries[entry.path().lexically_relative(folder_).string()] = {"-> " + fs::read_symlink(entry.path()).string(),
                                                                      {}};
        continue;
      }
      std::string bytes;
      if (entry.is_regular_file()) {
        bytes = entry.file_size() < 4096 ? runtime::readTextFile(entry.path().string())
                                         : std::to_string(entry.file_size()) + " bytes";
      }
      entries[fs::relative(entry.path(), folder_).string()] = {bytes, fs::last_write_time(entry.path())};
    }
    return entries;
  }

  fs::path folder_;
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before_;
};

void relaunch(EngineHarness& harness) {
  harness.shutDown();
  const std::optional<std::string> failure = harness.launchAgain();
  ASSERT_FALSE(failure) << *failure;
}

// `folder` swapped for a link to `target` while `work` runs; put back after.
template <class Work>
void withLinkInPlaceOf(const fs::path& folder, const fs::path& target, Work work) {
  const fs::path kept = folder.string() + ".kept";
  fs::rename(folder, kept);
  fs::create_directory_symlink(target, folder);
  work(kept);
  fs::remove(folder);
  fs::rename(kept, folder);
}

TEST(OwnFolderLinksEndToEnd, ALinkInPlaceOfAnOwnFolderIsNeverFollowed) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const fs::path base = harness.dataRoot().parent_path();
  const fs::path root = fs::canonical(harness.dataRoot());

  {
    SCOPED_TRACE("the data root itself a link while the engine runs: an install and a removal");
    // The tool finds the engine through links of its own, not through the
    // root's place; what the link leads to lends the engine the image store
    // back, as the unpack reads the image's layers by their path.
    const fs::path client = base / "client";
    fs::create_directories(client);
    for (const char* name : {"engine.sock", "engine-fd.sock"}) {
      fs::create_symlink(fs::read_symlink(root / name), client / name);
    }
    const fs::path kept = root.string() + ".kept";
    const Canary canary(base / "outside-root", "apps", {{"images", kept / "images"}});
    const auto fileSize = [](const fs::path& file) { return fs::exists(file) ? fs::file_size(file) : 0; };
    const std::uintmax_t logged = fileSize(root / "mirn.log");
    withLinkInPlaceOf(root, canary.folder(), [&](const fs::path&) {
      const std::string tool = "MIRN_PREFIX='" + client.string() + "' mirn ";
      const ProgramRun install = harness.shell(tool + "catalog install demo-hello --name linked --var OWNER=Ada -p 8080:" +
                                               std::to_string(freeLoopbackPort()));
      EXPECT_EQ(install.status, 0) << describe(install);
      EXPECT_EQ(runtime::readTextFile((kept / "mirn-order.json").string()).size(), 40u);
      const ProgramRun removal = harness.shell(tool + "app remove --force linked");
      EXPECT_EQ(removal.status, 0) << describe(removal);
      EXPECT_TRUE(canary.unchanged());
      EXPECT_GT(fileSize(kept / "mirn.log"), logged);
      EXPECT_EQ(runtime::readTextFile((kept / "mirn-order.json").string()), "[]");
      EXPECT_TRUE(fs::is_empty(kept / "apps"));
    });
  }

  {
    SCOPED_TRACE("apps/ a link while the engine runs: the removal");
    engine.installHello("swapped", "Ada", freeLoopbackPort());
    const ProgramRun stop = engine.run({"app", "stop", "swapped"});
    ASSERT_EQ(stop.status, 0) << describe(stop);
    const std::string folderName = onlyAppFolder(harness).filename();
    const Canary canary(base / "outside-apps", folderName);
    withLinkInPlaceOf(root / "apps", canary.folder(), [&](const fs::path& kept) {
      const ProgramRun removal = engine.run({"app", "remove", "--force", "swapped"});
      if (removal.status == 0) {
        EXPECT_FALSE(fs::exists(kept / folderName)) << describe(removal);
      } else {
        EXPECT_NE(removal.err.find((root / "apps").string() + " is a symbolic link"), std::string::npos)
            << describe(removal);
      }
      EXPECT_TRUE(canary.unchanged());
    });
  }

  {
    SCOPED_TRACE("an instance folder renamed while the engine is down: the removal");
    engine.installHello("renamed", "Ada", freeLoopbackPort());
    const fs::path folder = onlyAppFolder(harness);
    harness.shutDown();
    const fs::path renamed = folder.parent_path() / "renamed-by-hand";
    fs::rename(folder, renamed);
    ASSERT_FALSE(harness.launchAgain());
    ASSERT_FALSE(appInList(engine, "renamed").is_null());
    const ProgramRun removal = engine.run({"app", "remove", "--force", "renamed"});
    if (removal.status == 0) {
      EXPECT_FALSE(fs::exists(renamed)) << describe(removal);
    } else {
      EXPECT_NE(removal.err.find(renamed.string()), std::string::npos) << describe(removal);
    }
    relaunch(harness);
    EXPECT_EQ(appInList(engine, "renamed").is_null(), removal.status == 0);
  }

  {
    SCOPED_TRACE("images/ a link: the launch");
    const Canary canary(base / "outside-images", "content");
    harness.shutDown();
    withLinkInPlaceOf(root / "images", canary.folder(), [&](const fs::path&) {
      const std::optional<std::string> failure = harness.launchAgain();
      EXPECT_TRUE(failure);
      if (failure) {
        EXPECT_NE(failure->find((root / "images").string() + " is a symbolic link"), std::string::npos) << *failure;
        EXPECT_EQ(harness.waitForEngine(), 1);
      } else {
        harness.shutDown();
      }
      EXPECT_TRUE(canary.unchanged());
    });
    ASSERT_FALSE(harness.launchAgain());
    harness.shutDown();
  }

  {
    SCOPED_TRACE("images/ a link in a data root of the old layout: the launch's migration");
    const Canary canary(base / "outside-migration", "content");
    const fs::path old = base / "old-root";
    fs::create_directories(old / "content" / "blobs" / "sha256");
    std::ofstream(old / "content" / "blobs" / "sha256" / "blob") << "a layer";
    fs::create_directory_symlink(canary.folder(), old / "images");
    harness.startEngine();
    control::ControlClient client = harness.control();
    client.configure(old.string());
    const control::PingReply ping = client.ping();
    EXPECT_TRUE(ping.error);
    if (ping.error) {
      EXPECT_NE(ping.error->find((fs::canonical(old) / "images").string() + " is a symbolic link"), std::string::npos)
          << *ping.error;
      EXPECT_EQ(harness.waitForEngine(), 1);
    } else {
      harness.run("mirn-launch", {"--shutdown", "--data-root", old.string()}, std::chrono::seconds(120));
      harness.waitForEngine();
    }
    EXPECT_TRUE(canary.unchanged());
    EXPECT_TRUE(fs::exists(old / "content" / "blobs" / "sha256" / "blob"));
  }

  {
    SCOPED_TRACE("snapshots/ a link: the launch and an install");
    const Canary canary(base / "outside-snapshots", "ingest");
    const fs::path snapshots = base / "data" / "software.quorvantic.Mirn" / "snapshots";
    ASSERT_TRUE(fs::is_directory(snapshots));
    withLinkInPlaceOf(snapshots, canary.folder(), [&](const fs::path&) {
      ASSERT_FALSE(harness.launchAgain());
      const ProgramRun install = engine.run({"catalog", "install", "demo-hello", "--name", "unpacked", "--var",
                                             "OWNER=Ada", "-p", "8080:" + std::to_string(freeLoopbackPort())});
      EXPECT_NE(install.status, 0) << describe(install);
      EXPECT_TRUE(harness.engineLogShows(fs::canonical(snapshots.parent_path()).string() +
                                         "/snapshots is a symbolic link, not a folder"));
      EXPECT_TRUE(canary.unchanged());
      harness.shutDown();
    });
    ASSERT_FALSE(harness.launchAgain());
    EXPECT_TRUE(appInList(engine, "unpacked").is_null());
  }
}

// The data root reached through a link, its app's loop device held open by
// another process when the engine is killed: the Shutdown that stops the
// containers names the device and fails, as it does for the plain path.
TEST(OwnFolderLinksEndToEnd, AShutdownThroughALinkedDataRootNamesAHeldLoopDevice) {
  DemoEngine engine([](EngineHarness& harness) { harness.reachDataRootThroughLink(); });
  EngineHarness& harness = engine.harness();
  engine.installHello("held", "Ada", freeLoopbackPort());
  const std::vector<std::string> devices = loopDevicesOf(harness);
  ASSERT_EQ(devices.size(), 1u);
  const std::unique_ptr<RunningProgram> holder =
      harness.startShell("exec 3</dev/" + devices.front() + " && echo ready && exec sleep 600");
  ASSERT_TRUE(holder->waitForOutput("ready", std::chrono::seconds(30))) << holder->err();
  ASSERT_EQ(::kill(harness.enginePid(), SIGKILL), 0);
  EXPECT_EQ(harness.waitForEngine(), -1);

  const ProgramRun shutdown =
      harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
                  std::chrono::seconds(120));
  EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
  EXPECT_NE(shutdown.err.find("loop device /dev/" + devices.front()), std::string::npos) << describe(shutdown);

  holder->signalAndWait(SIGKILL);
  const std::optional<std::string> failure = harness.launchAgain();
  ASSERT_FALSE(failure) << *failure;
  const ProgramRun removal = engine.run({"app", "remove", "--force", "held"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(loopDevicesOf(harness), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
