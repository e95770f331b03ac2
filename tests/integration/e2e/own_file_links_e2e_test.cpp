// A symbolic link put in place of a file the engine writes of its own (an
// app's container log or boot log, the data root's mirn.log, an app's root
// filesystem image) is never followed: what it leads to keeps its bytes and
// its time, the start that would have written through it fails naming the
// link (mirn.log, which never fails what logs, is named in the engine's own
// log), and another app's image that the link leads to is never mounted a
// second time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "e2e/folder_holder.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

struct FileState {
  std::string bytes;
  fs::file_time_type modified;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState stateOf(const fs::path& file) {
  return FileState{runtime::readTextFile(file.string()), fs::last_write_time(file)};
}

fs::path onlyChildOf(const fs::path& folder) {
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(folder)) children.push_back(entry.path());
  EXPECT_EQ(children.size(), 1u) << folder;
  return children.empty() ? fs::path() : children.front();
}

TEST(OwnFileLinksEndToEnd, ALinkInPlaceOfAnOwnFileIsNeverFollowed) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  engine.installHello("victim", "Ada", freeLoopbackPort());
  const fs::path victim = onlyAppFolder(harness);
  const fs::path victimLogs =
      onlyChildOf(harness.dataRoot().parent_path() / "cache" / "software.quorvantic.Mirn" / "logs");
  engine.installHello("other", "Ada", freeLoopbackPort());
  fs::path otherImage;
  for (const auto& entry : fs::directory_iterator(harness.dataRoot() / "apps")) {
    if (entry.path() != victim) otherImage = entry.path() / "containers" / "web" / "rootfs.ext4";
  }
  ASSERT_TRUE(fs::is_regular_file(otherImage));
  const ProgramRun stop = engine.run({"app", "stop", "victim"});
  ASSERT_EQ(stop.status, 0) << describe(stop);

  const fs::path outside = harness.dataRoot().parent_path() / "outside";
  const struct {
    const char* what;
    fs::path file;
    bool startFails;
    bool toOtherImage;
  } rows[] = {
      {"container log", victimLogs / "web.log", true, false},
      {"boot log", victim / "containers" / "web" / "bootlog.log", true, false},
      {"mirn.log", harness.dataRoot() / "mirn.log", false, false},
      {"root filesystem", victim / "containers" / "web" / "rootfs.ext4", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The other app runs and writes its image: what shows it untouched is
    // that it keeps one loop device, and its check at the end.
    const fs::path target = row.toOtherImage ? otherImage : outside;
    if (!row.toOtherImage) {
      std::ofstream(outside) << "not the engine's\n";
      fs::last_write_time(outside, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    const FileState before = row.toOtherImage ? FileState{} : stateOf(target);
    const fs::path kept = row.file.string() + ".kept";
    ASSERT_TRUE(fs::exists(row.file));
    fs::rename(row.file, kept);
    fs::create_symlink(target, row.file);

    const ProgramRun start = engine.run({"app", "start", "victim"});
    const std::string named = row.file.string() + " is a symbolic link";
    if (row.startFails) {
      EXPECT_NE(start.status, 0) << describe(start);
      EXPECT_NE(start.err.find(named), std::string::npos) << describe(start);
    } else {
      EXPECT_EQ(start.status, 0) << describe(start);
      EXPECT_TRUE(harness.engineLogShows(named));
    }
    if (row.toOtherImage) {
      EXPECT_EQ(loopDevicesOf(harness).size(), 1u);
    } else {
      EXPECT_TRUE(stateOf(target) == before) << target;
    }

    const ProgramRun stopped = engine.run({"app", "stop", "victim"});
    EXPECT_EQ(stopped.status, 0) << describe(stopped);
    fs::remove(row.file);
    fs::rename(kept, row.file);
  }

  const ProgramRun start = engine.run({"app", "start", "victim"});
  EXPECT_EQ(start.status, 0) << describe(start);
  const ProgramRun stopOther = engine.run({"app", "stop", "other"});
  ASSERT_EQ(stopOther.status, 0) << describe(stopOther);
  const ProgramRun check =
      harness.shell("/usr/sbin/e2fsck -fn '" + otherImage.string() + "'", std::chrono::seconds(120));
  EXPECT_EQ(check.status, 0) << describe(check);
}

}  // namespace
}  // namespace mirn::testing
