// A symbolic link put in place of a folder below the engine's own folders (an
// app's folder of container logs, the cache's logs/ folder, an app's
// containers/<name> or data/ folder) is never followed: every operation that
// reaches it (a start, an auto-start at launch, an install) fails naming the
// link, what it leads to keeps every byte, time and entry, no loop device is
// attached to a file there, another app's root filesystem it leads to is
// never used, and a removal removes the link itself, never what it names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// What a folder holds, every entry as it is (links not followed): its kind,
// size, time and, for a small file, its bytes; the folder's own time shows an
// entry made and removed again.
struct EntryState {
  fs::file_type type;
  std::uintmax_t size;
  fs::file_time_type modified;
  std::string bytes;
  friend bool operator==(const EntryState&, const EntryState&) = default;
};

std::map<std::string, EntryState> folderStateOf(const fs::path& folder) {
  std::map<std::string, EntryState> found;
  found["."] = {fs::file_type::directory, 0, fs::last_write_time(folder), {}};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    EntryState state{status.type(), 0, {}, {}};
    if (status.type() == fs::file_type::regular) {
      state.size = entry.file_size();
      if (state.size < 64 * 1024) state.bytes = runtime::readTextFile(entry.path().string());
    }
    if (status.type() != fs::file_type::symlink) state.modified = fs::last_write_time(entry.path());
    found[fs::relative(entry.path(), folder).string()] = state;
  }
  return found;
}

// The entries that differ between two states of a folder, for messages.
std::string changesBetween(const std::map<std::string, EntryState>& before,
                           const std::map<std::string, EntryState>& after) {
  std::string changed;
  for (const auto& [name, state] : before) {
    const auto now = after.find(name);
    if (now == after.end()) changed += " gone:" + name;
    else if (!(now->second == state)) changed += " changed:" + name;
  }
  for (const auto& [name, state] : after) {
    if (!before.contains(name)) changed += " new:" + name;
  }
  return changed;
}

// An outside folder the engine must never touch, with `file` in it.
fs::path makeCanary(const fs::path& folder, const std::string& file) {
  fs::create_directories(folder);
  std::ofstream(folder / file) << "not the engine's\n";
  const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(folder / file, dayAgo);
  fs::last_write_time(folder, dayAgo);
  return folder;
}

// Loop devices whose backing file lies below `folder`.
std::vector<std::string> loopDevicesBelow(const fs::path& folder) {
  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
    const std::string backing = runtime::readTextFile((entry.path() / "loop" / "backing_file").string());
    if (backing.starts_with(folder.string() + "/")) devices.push_back(entry.path().filename());
  }
  return devices;
}

// The one entry of `folder` that is not in `before`.
fs::path newEntryOf(const fs::path& folder, const std::set<fs::path>& before) {
  std::vector<fs::path> added;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!before.contains(entry.path())) added.push_back(entry.path());
  }
  EXPECT_EQ(added.size(), 1u) << folder;
  return added.empty() ? fs::path() : added.front();
}

std::set<fs::path> entriesOf(const fs::path& folder) {
  std::set<fs::path> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.insert(entry.path());
  return entries;
}

TEST(ContainerFolderLinksEndToEnd, ALinkBelowTheEnginesFoldersIsNeverFollowed) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const fs::path apps = harness.dataRoot() / "apps";
  const fs::path cache = harness.dataRoot().parent_path() / "cache" / "software.quorvantic.Mirn";
  const fs::path outside = harness.dataRoot().parent_path() / "outside";

  // The other app has a root filesystem of its own, stopped: what shows it
  // untouched is that none of its entries changes.
  engine.installHello("other", "Ada", freeLoopbackPort());
  const fs::path otherFolder = onlyAppFolder(harness);
  const fs::path otherContainer = otherFolder / "containers" / "web";
  ASSERT_TRUE(fs::is_regular_file(otherContainer / "rootfs.ext4")) << otherContainer;
  ProgramRun run = engine.run({"app", "stop", "other"});
  ASSERT_EQ(run.status, 0) << describe(run);

  struct Row {
    const char* name;
    // The folder the link takes the place of, below the app's folder, or
    // below the cache folder's logs/ when `inLogs`.
    const char* below;
    bool inLogs;
    bool toOther;
    const char* canaryFile;
    fs::path link;
    fs::path target;
    std::map<std::string, EntryState> before;
  };
  std::vector<Row> rows = {
      {"logs-of-app", "", true, false, "web.log", {}, {}, {}},
      {"container-folder", "containers/web", false, false, "bootlog.log", {}, {}, {}},
      {"container-of-other", "containers/web", false, true, nullptr, {}, {}, {}},
      {"data-folder", "data", false, false, "index.html", {}, {}, {}},
  };
  for (Row& row : rows) {
    const std::set<fs::path> before = entriesOf(apps);
    run = engine.run({"catalog", "install", "demo-hello", "--no-start", "--name", row.name, "--var", "OWNER=Bea", "-p",
                      "8080:" + std::to_string(freeLoopbackPort())});
    ASSERT_EQ(run.status, 0) << describe(run);
    const fs::path app = newEntryOf(apps, before);
    const std::string id = app.filename().string().substr(std::string("demo-hello-").size());
    row.link = row.inLogs ? cache / "logs" / id : app / row.below;
    row.target = row.toOther ? otherContainer : makeCanary(outside / row.name, row.canaryFile);
    fs::create_directories(row.link.parent_path());
    fs::remove_all(row.link);
    fs::create_directory_symlink(row.target, row.link);
    engine.setAutoStart(row.name, true);
  }
  // The other app's image is unmounted once its engine has ended: from then
  // on nothing may change it.
  harness.shutDown();
  for (Row& row : rows) row.before = folderStateOf(row.target);
  const std::map<std::string, EntryState> otherBefore = folderStateOf(otherFolder);
  const auto expectUntouched = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const Row& row : rows) {
      EXPECT_EQ(changesBetween(row.before, folderStateOf(row.target)), "") << row.name << ": " << row.target;
    }
    EXPECT_EQ(changesBetween(otherBefore, folderStateOf(otherFolder)), "") << otherFolder;
    EXPECT_EQ(loopDevicesBelow(outside), std::vector<std::string>{});
    EXPECT_EQ(loopDevicesBelow(otherFolder), std::vector<std::string>{});
  };

  // The launch auto-starts each app: each fails naming its link.
  {
    const std::optional<std::string> failure = harness.launchAgain();
    ASSERT_FALSE(failure) << *failure;
  }
  for (const Row& row : rows) {
    EXPECT_TRUE(harness.engineLogShows(row.link.string() + " is a symbolic link")) << row.name;
  }
  expectUntouched("auto-start");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run = engine.run({"app", "start", row.name});
    EXPECT_NE(run.status, 0) << describe(run);
    EXPECT_NE(run.err.find(row.link.string() + " is a symbolic link"), std::string::npos) << describe(run);
  }
  expectUntouched("start");

  // A removal takes the link away with the app's folder; a folder of logs
  // stays, as logs do.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run = engine.run({"app", "remove", "--force", row.name});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(fs::is_symlink(row.link), row.inLogs) << row.link;
  }
  expectUntouched("removal");

  // The other app still runs on its own image.
  run = engine.run({"app", "start", "other"});
  EXPECT_EQ(run.status, 0) << describe(run);
  run = engine.run({"app", "stop", "other"});
  EXPECT_EQ(run.status, 0) << describe(run);

  // The cache's logs/ folder itself a link: a start and an install fail
  // naming it.
  const fs::path logs = cache / "logs";
  const fs::path logsTarget = makeCanary(outside / "logs", "kept.log");
  fs::rename(logs, cache / "logs.kept");
  fs::create_directory_symlink(logsTarget, logs);
  const std::map<std::string, EntryState> logsBefore = folderStateOf(logsTarget);
  const std::string named = logs.string() + " is a symbolic link";
  run = engine.run({"app", "start", "other"});
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find(named), std::string::npos) << describe(run);
  run = engine.run({"catalog", "install", "demo-hello", "--name", "late", "--var", "OWNER=Cy", "-p",
                    "8080:" + std::to_string(freeLoopbackPort())});
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find(named), std::string::npos) << describe(run);
  EXPECT_EQ(changesBetween(logsBefore, folderStateOf(logsTarget)), "") << logsTarget;
  EXPECT_EQ(loopDevicesBelow(outside), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
