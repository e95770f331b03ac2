// An engine started on a data root that still holds an instance record or
// an instance folder of an older engine, which cannot be migrated yet: the
// engine starts, the migration stays unrecorded with the old files kept and
// its failure named, and the next start after the cause is gone migrates
// them, leaving the apps installed meanwhile as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "e2e/demo_engine.h"
#include "immutable_flag.h"
#include "platform/file_contents.h"
#include "platform/uuid.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConversion = "0002-migrate-to-mirn-compose-yml";
constexpr const char* kRelocation = "0001-relocate-volume-data";

TEST(LegacyRecordEndToEnd, ARecordThatCannotBeConvertedKeepsItsMigrationForTheNextStart) {
  EngineHarness harness;
  const fs::path root = harness.dataRoot();
  const std::string id = Uuid::random().text();
  const fs::path folder = root / "apps" / ("hello-" + id);
  fs::create_directories(folder / "data" / "www");
  std::ofstream(folder / "data" / "www" / "index.html") << "kept";
  const fs::path record = root / "instances" / "mig.json";
  fs::create_directories(record.parent_path());
  const std::string recordText =
      R"({"instance": {"id": ")" + id + R"(", "templateId": "hello", "name": "mig", "createdAt": )"
      R"("2025-03-01T09:30:00Z", "state": "stopped", "dataPath": ")" + folder.string() + R"("}})";
  std::ofstream(record) << recordText;
  // The app's folder, locked as a user or a tool locks it.
  ImmutableFlag locked(folder);
  if (!locked.set()) GTEST_SKIP() << "the data root's file system keeps no immutable flag";

  const auto launch = [&] {
    return harness.run("mirn-launch", {"--control-socket", harness.controlSocket().string(), "--data-root",
                                       root.string(), "--log-file", harness.engineLog().string(), "--timeout", "60"});
  };
  const auto listed = [&] {
    const ProgramRun list = harness.run("mirn", {"app", "list"});
    EXPECT_EQ(list.status, 0) << describe(list);
    return list.out.find("mig") != std::string::npos;
  };
  // The tool finds the engine through the data root's socket link; the
  // harness puts the variable back when it goes.
  ::setenv("MIRN_PREFIX", root.c_str(), 1);

  const ProgramRun started = launch();
  ASSERT_EQ(started.status, 0) << describe(started);
  EXPECT_FALSE(listed());
  EXPECT_EQ(readFileContents(root / "migrations.json").find(kConversion), std::string::npos);
  EXPECT_EQ(readFileContents(record), recordText);
  const std::string log = readFileContents(harness.engineLog());
  EXPECT_NE(log.find("Failed to migrate mig.json: "), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Migration ") + kConversion + " left work undone"), std::string::npos) << log;

  const ProgramRun stopped = harness.run("mirn-launch", {"--shutdown", "--data-root", root.string(), "--timeout", "60"});
  ASSERT_EQ(stopped.status, 0) << describe(stopped);
  locked.clear();
  const ProgramRun restarted = launch();
  ASSERT_EQ(restarted.status, 0) << describe(restarted);
  EXPECT_TRUE(listed());
  EXPECT_NE(readFileContents(root / "migrations.json").find(kConversion), std::string::npos);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(readFileContents(folder / "data" / "www" / "index.html"), "kept");
}

// The volume migration runs again at the start after the one it could not
// finish, on a root the engine has used since: the folders of the apps
// installed meanwhile are in the current layout, and a file a user put in
// their data folder makes no old volume of it.
TEST(LegacyRecordEndToEnd, AFolderThatCannotBeMigratedLeavesTheAppsInstalledSinceAsTheyAre) {
  fs::path old;
  // Declared in this order, the flag goes before the engine's data root.
  std::optional<DemoEngine> demo;
  std::unique_ptr<ImmutableFlag> locked;
  demo.emplace([&](EngineHarness& harness) {
    // An instance folder with its volume beside the data folder, locked
    // before the first start's migrations.
    old = harness.dataRoot() / "apps" / "web-1";
    fs::create_directories(old / "db");
    std::ofstream(old / "db" / "table") << "rows";
    locked = std::make_unique<ImmutableFlag>(old);
  });
  if (!locked->set()) GTEST_SKIP() << "the data root's file system keeps no immutable flag";
  const DemoEngine& engine = *demo;
  EngineHarness& harness = demo->harness();
  const fs::path root = harness.dataRoot();
  EXPECT_EQ(readFileContents(root / "migrations.json").find(kRelocation), std::string::npos);
  const int port = freeLoopbackPort();
  engine.installHello("hello", "owner", port);
  fs::path hello;
  for (const auto& entry : fs::directory_iterator(root / "apps")) {
    if (entry.path() != old) hello = entry.path();
  }
  ASSERT_FALSE(hello.empty());
  std::ofstream(hello / "data" / "www" / "photo.txt") << "the user's photo";
  std::ofstream(hello / "data" / "notes.txt") << "the user's notes";

  const ProgramRun stopped = harness.run(
      "mirn-launch", {"--shutdown", "--stop-containers", "--data-root", root.string(), "--timeout", "60"});
  ASSERT_EQ(stopped.status, 0) << describe(stopped);
  locked->clear();
  const ProgramRun launched =
      harness.run("mirn-launch", {"--control-socket", harness.controlSocket().string(), "--data-root", root.string(),
                                  "--log-file", harness.engineLog().string(), "--timeout", "60"});
  ASSERT_EQ(launched.status, 0) << describe(launched);
  EXPECT_NE(readFileContents(root / "migrations.json").find(kRelocation), std::string::npos);
  EXPECT_EQ(readFileContents(old / "data" / "db" / "table"), "rows");
  EXPECT_TRUE(fs::exists(hello / "data" / "notes.txt"));
  const ProgramRun started = engine.run({"app", "start", "hello"});
  ASSERT_EQ(started.status, 0) << describe(started);
  const ProgramRun photo = engine.curl({"-s", DemoEngine::url(port) + "photo.txt"});
  EXPECT_EQ(photo.out, "the user's photo") << describe(photo);
}

}  // namespace
}  // namespace mirn::testing
