// A symbolic link put in place of the data root while the engine runs, or of
// a folder below the engine's own folders (`apps/`, `images/`, `instances/`,
// `snapshots/`, an unpack's folder in `ingest/`), is never followed: an
// install and a removal make, write, read and remove in the root the engine
// opened at its start; the removal, the launch's migration, the launch and
// the install that reach a folder below (its unpack's and its start's reads
// of the image's blobs and the making of its filesystem included) fail naming
// the link or work on the folder the engine opened; what the link leads to
// keeps its bytes, its times and its entries. An instance keeps the
// folder it was found in, so its removal removes that folder. A data root
// reached through a link is resolved once: a Shutdown after a crash names
// the loop device held open, as it does for the plain path.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"
#include "platform/atomic_file.h"
#include "program_run.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"
#include "runtime/linux/oci_runtime_cli.h"
#include "runtime/oci_types.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// A folder outside the engine's own, with a file, a folder of `folderName`
// and `files` (name, bytes) in it, dated a day back: its state must never
// change.
class Canary {
 public:
  Canary(const fs::path& folder, const std::string& folderName,
         const std::map<std::string, std::string>& files = {})
      : folder_(folder) {
    fs::create_directories(folder_ / folderName / "data");
    std::ofstream(folder_ / folderName / "data" / "kept") << "not the engine's\n";
    std::ofstream(folder_ / "state.json") << "{}\n";
    for (const auto& [name, bytes] : files) std::ofstream(folder_ / name) << bytes;
    const auto dayBack = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) fs::last_write_time(entry.path(), dayBack);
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

// mke2fs wrapped, in a mount namespace made for the engine alone, by a
// script that, once armed, stands in for whoever swaps a folder while the
// engine makes an image's filesystem: it replaces the live unpack's folder
// in `ingest/` with a link to a folder outside that mirrors its names and
// sizes, notes that folder's state, and runs the real mke2fs as it was
// called. Disarmed, it runs the real mke2fs at once.
class Mke2fsSwap {
 public:
  Mke2fsSwap() {
    std::string pattern = (fs::temp_directory_path() / "mke2fs-swap-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    writeFileAtomically(folder_ / "mke2fs", script(), 0755);
    std::ofstream(folder_ / "real-mke2fs").flush();
  }
  ~Mke2fsSwap() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Mke2fsSwap(const Mke2fsSwap&) = delete;
  Mke2fsSwap& operator=(const Mke2fsSwap&) = delete;

  // The launcher to start the engine with: its mke2fs is the wrapper.
  std::vector<std::string> launcher() const {
    const std::string systemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
    const auto found = [&](const std::string& name) {
      const std::optional<std::string> path = runtime::findExecutable(name, systemPath);
      if (!path) throw std::runtime_error("no " + name + " on " + systemPath);
      return *path;
    };
    return {found("unshare"),
            "--mount",
            "--propagation",
            "slave",
            found("sh"),
            "-c",
            "mount --bind \"$2\" \"$1/real-mke2fs\" && mount --bind \"$1/mke2fs\" \"$2\" && shift 2 && exec \"$@\"",
            "sh",
            folder_.string(),
            found("mke2fs")};
  }
  // The next mke2fs swaps the unpack's folder in `ingest`.
  void arm(const fs::path& ingest) const { writeFileAtomically(folder_ / "armed", ingest.string(), 0644); }
  // The folder the swap's link led to.
  fs::path outside() const { return folder_ / "outside"; }
  // The outside folder's state when the swap was made; empty when no swap was.
  std::string stateAtSwap() const {
    std::ifstream file(folder_ / "outside-at-swap");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  // The outside folder's state now, as stateAtSwap() notes it.
  std::string state(const EngineHarness& harness) const {
    return harness.shell(stateCommand()).out;
  }

 private:
  // Every entry's name, kind, size, blocks in use and time of change.
  std::string stateCommand() const {
    return "find " + cli::testing::shellQuoted(outside().string()) + " -printf '%P %y %s %b %T@\\n' | sort";
  }

  std::string script() const {
    return "#!/bin/sh\n"
           "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
           "folder=" + cli::testing::shellQuoted(folder_.string()) + "\n"
           "if [ -f \"$folder/armed\" ]; then\n"
           "  ingest=$(cat \"$folder/armed\"); rm -f \"$folder/armed\"\n"
           "  for unpack in \"$ingest\"/*; do\n"
           "    [ -f \"$unpack/snapshot\" ] || continue\n"
           "    mkdir -p \"$folder/outside\"\n"
           "    for entry in \"$unpack\"/* \"$unpack\"/.[!.]*; do\n"
           "      name=${entry##*/}\n"
           "      if [ -d \"$entry\" ]; then mkdir -p \"$folder/outside/$name/tree\"\n"
           "      elif [ -f \"$entry\" ]; then truncate -s \"$(stat -c %s \"$entry\")\" \"$folder/outside/$name\"; fi\n"
           "    done\n"
           "    mv \"$unpack\" \"$unpack.kept\" && ln -s \"$folder/outside\" \"$unpack\"\n"
           "    " + stateCommand() + " >\"$folder/outside-at-swap\"\n"
           "    break\n"
           "  done\n"
           "fi\n"
           "exec \"$folder/real-mke2fs\" \"$@\"\n";
  }

  fs::path folder_;
};

// The snapshots the engine keeps, by key; the next start or install of their
// images unpacks them anew.
void dropSnapshots(const fs::path& snapshots) {
  for (const auto& entry : fs::directory_iterator(snapshots)) {
    if (entry.path().filename().string().size() == 64) fs::remove_all(entry.path());
  }
}

// Blobs other than the image's under the names of the layers and configs
// of each manifest in `blobs` (a content store's blobs/sha256): a layer that
// holds only /outside-marker, a config whose entrypoint is that file and
// whose user no image has.
void writeOtherBlobs(const fs::path& blobs, const fs::path& into) {
  fs::create_directories(into);
  for (const auto& entry : fs::directory_iterator(blobs)) {
    if (entry.file_size() > 65536) continue;
    const nlohmann::json manifest = nlohmann::json::parse(runtime::readTextFile(entry.path().string()), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("layers")) continue;
    for (const auto& layer : manifest["layers"]) {
      const std::string mediaType = layer["mediaType"];
      const auto compression = mediaType.ends_with("gzip")   ? TarCompression::gzip
                               : mediaType.ends_with("zstd") ? TarCompression::zstd
                                                             : TarCompression::none;
      std::ofstream(into / runtime::parseDigest(layer["digest"].get<std::string>()).hex, std::ios::binary)
          << writeTar({file("outside-marker", "#!/bin/sh\nexit 3\n", 0755)}, compression);
    }
    const std::string configDigest = manifest["config"]["digest"];
    nlohmann::json config =
        nlohmann::json::parse(runtime::readTextFile((blobs / runtime::parseDigest(configDigest).hex).string()));
    config["config"]["Entrypoint"] = nlohmann::json::array({"/outside-marker"});
    config["config"]["User"] = "outside-user";
    std::ofstream(into / runtime::parseDigest(configDigest).hex) << config.dump();
  }
}

// An engine started on the data root `old` of an older engine's layout, with
// `link` below it a link: its migration fails the ping naming the link, and
// the engine ends.
void launchFailsNamingTheLink(EngineHarness& harness, const fs::path& old, const std::string& link) {
  harness.startEngine();
  control::ControlClient client = harness.control();
  client.configure(old.string());
  const control::PingReply ping = client.ping();
  EXPECT_TRUE(ping.error);
  if (ping.error) {
    EXPECT_NE(ping.error->find((fs::canonical(old) / link).string() + " is a symbolic link"), std::string::npos)
        << *ping.error;
    EXPECT_EQ(harness.waitForEngine(), 1);
  } else {
    harness.run("mirn-launch", {"--shutdown", "--data-root", old.string()}, std::chrono::seconds(120));
    harness.waitForEngine();
  }
}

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
  const Mke2fsSwap mke2fs;
  DemoEngine engine({}, {}, mke2fs.launcher());
  EngineHarness& harness = engine.harness();
  const fs::path base = harness.dataRoot().parent_path();
  const fs::path root = fs::canonical(harness.dataRoot());
  const fs::path snapshots = base / "data" / "software.quorvantic.Mirn" / "snapshots";

  {
    SCOPED_TRACE("an unpack's folder swapped for a link as mke2fs starts: the install");
    mke2fs.arm(snapshots / "ingest");
    const ProgramRun install = engine.run({"catalog", "install", "demo-hello", "--name", "swapped-unpack", "--var",
                                           "OWNER=Ada", "-p", "8080:" + std::to_string(freeLoopbackPort())});
    const std::string atSwap = mke2fs.stateAtSwap();
    ASSERT_NE(atSwap, "") << describe(install);
    if (install.status != 0) {
      EXPECT_NE(install.err.find(" is a symbolic link"), std::string::npos) << describe(install);
    }
    EXPECT_EQ(mke2fs.state(harness), atSwap);
    // The link is never published as a snapshot.
    for (const auto& entry : fs::directory_iterator(snapshots)) EXPECT_FALSE(entry.is_symlink()) << entry.path();
    const ProgramRun removal = engine.run({"app", "remove", "--force", "swapped-unpack"});
    EXPECT_EQ(removal.status, 0) << describe(removal);
    dropSnapshots(snapshots);
  }

  {
    SCOPED_TRACE("the data root itself a link while the engine runs: an install and a removal");
    // The tool finds the engine through links of its own, not through the
    // root's place.
    const fs::path client = base / "client";
    fs::create_directories(client);
    for (const char* name : {"engine.sock", "engine-fd.sock"}) {
      fs::create_symlink(fs::read_symlink(root / name), client / name);
    }
    const fs::path kept = root.string() + ".kept";
    const Canary canary(base / "outside-root", "apps");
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
    SCOPED_TRACE("images/ a link to other blobs under the image's names while the engine runs: an install");
    dropSnapshots(snapshots);
    const fs::path outside = base / "outside-blobs";
    writeOtherBlobs(root / "images" / "content" / "blobs" / "sha256", outside / "content" / "blobs" / "sha256");
    const Canary canary(outside, "content");
    withLinkInPlaceOf(root / "images", canary.folder(), [&](const fs::path&) {
      const int port = freeLoopbackPort();
      const ProgramRun install = engine.run({"catalog", "install", "demo-hello", "--name", "blobs", "--var",
                                             "OWNER=Ada", "-p", "8080:" + std::to_string(port)});
      if (install.status == 0) {
        EXPECT_NE(engine.page(port).find("Ada"), std::string::npos);
      } else {
        EXPECT_NE(install.err.find((root / "images").string() + " is a symbolic link"), std::string::npos)
            << describe(install);
      }
      EXPECT_TRUE(canary.unchanged());
    });
    const ProgramRun removal = engine.run({"app", "remove", "--force", "blobs"});
    EXPECT_EQ(removal.status, 0) << describe(removal);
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
    launchFailsNamingTheLink(harness, old, "images");
    EXPECT_TRUE(canary.unchanged());
    EXPECT_TRUE(fs::exists(old / "content" / "blobs" / "sha256" / "blob"));
  }

  {
    SCOPED_TRACE("instances/ a link in a data root of the old layout: the launch's migration");
    const fs::path old = base / "old-records-root";
    fs::create_directories(old / "apps" / "web-1");
    // An older engine's record of an instance in that root, which the
    // migration would turn into an instance file and then delete.
    const Canary canary(base / "outside-records", "web-1",
                        {{"web-1.json", R"({"instance": {"id": "1", "templateId": "demo-hello", "name": "Web",
                             "createdAt": "2025-03-01T09:30:00Z", "state": "stopped", "dataPath": ")" +
                                            (old / "apps" / "web-1").string() + R"("}})"}});
    fs::create_directory_symlink(canary.folder(), old / "instances");
    launchFailsNamingTheLink(harness, old, "instances");
    EXPECT_TRUE(canary.unchanged());
    EXPECT_TRUE(fs::is_empty(old / "apps" / "web-1"));
  }

  {
    SCOPED_TRACE("snapshots/ a link: the launch and an install");
    const Canary canary(base / "outside-snapshots", "ingest");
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
