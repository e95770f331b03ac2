/*
 * Checks how a data root is taken through its list of migrations and how migrations.json comes to
 * hold a record for each finished one. A test writes a state file or passes in migrations or a
 * save function of its own, drives the coroutine to its end, then reads the file back with
 * recordedIds. The fixture's run opens the root again each time, so consecutive runs in one test
 * act as consecutive engine starts whose shared state is the folder on disk. The ids in kAllIds
 * follow the order of registeredMigrations(), which some tests index by position.
 */
#include "engine/migrations/migration_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "engine/migrations/migration_error.h"
#include "logic/test_folder.h"
#include "migration_test_support.h"

namespace mirn {
namespace {

using testing::CoroutineRunner;
using testing::layoutOf;
using testing::writeText;

const std::vector<std::string> kAllIds = {"0001-relocate-volume-data", "0002-migrate-to-mirn-compose-yml",
                                          "0003-migrate-image-store-to-subdirectory"};

// The ids come back in file order, duplicates included, so a comparison with a vector also checks
// the order in which migrations were recorded.
std::vector<std::string> recordedIds(const std::filesystem::path& root) {
  std::vector<std::string> ids;
  for (const auto& record : decodeMigrationState(readFileContents(root / "migrations.json")).completedMigrations) {
    ids.push_back(record.id);
  }
  return ids;
}

// Ids go into the text unescaped, so they must hold no quote or backslash. An empty list gives a
// file that exists but records nothing.
std::string recordsJson(const std::vector<std::string>& ids) {
  std::string json = R"({"completedMigrations": [)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The comma goes before each record but the first. The std::string is needed beside it, as two
    // char pointers cannot be added.
    json += (i == 0 ? "" : ",") + std::string(R"({"id": ")") + ids[i] + R"(", "completedAt": "2025-03-01T09:30:00Z"})";
  }
  return json + "]}";
}

// A migration that fails with its own error.
class FailingMigration final : public Migration {
 public:
  // Shares the id of the real second migration: if the run recorded it despite the throw, the
  // later run with the registered list would skip the real one.
  std::string_view id() const override { return "0002-migrate-to-mirn-compose-yml"; }
  MigrationOutcome migrate(const OwnFolder&) const override {
    throw std::invalid_argument("cannot move data");
  }
};

// A migration that leaves work, as one does with a record it could not
// convert, until it is told it may finish.
class WorkLeavingMigration final : public Migration {
 public:
  std::string_view id() const override { return "0002-migrate-to-mirn-compose-yml"; }
  MigrationOutcome migrate(const OwnFolder&) const override {
    ++runs;
    return finishes ? MigrationOutcome::complete : MigrationOutcome::workLeft;
  }
  // Mutable because migrate is const; the test reads the count through the shared pointer it
  // keeps.
  mutable int runs = 0;
  bool finishes = false;
};

class MigrationRunnerTest : public ::testing::Test {
 protected:
  // The default runner is a temporary that lives until the call ends, so the coroutine has to be
  // driven to its end in here and not handed back to the caller.
  void run(const MigrationRunner& runner = MigrationRunner()) { runner_.run(runner.run(OwnFolder::resolve(root_.path()))); }

  CoroutineRunner runner_;
  testing::TestFolder root_;
};

TEST_F(MigrationRunnerTest, AFreshRootRecordsAllThreeWritingTheFileOncePerMigration) {
  int writes = 0;
  run(MigrationRunner(MigrationRunner::registeredMigrations(),
                      [&](const OwnFolder& root, const std::string& name, std::string_view bytes) {
                        ++writes;
                        MigrationRunner::writeStateAtomically(root, name, bytes);
                      }));
  EXPECT_EQ(recordedIds(root_.path()), kAllIds);
  // One save per migration, so a run cut short keeps the records made up to then.
  EXPECT_EQ(writes, 3);
  const std::string written = readFileContents(root_ / "migrations.json");
  // Both searches find the first match, so this compares the keys of the first record: completedAt
  // is written ahead of id.
  EXPECT_LT(written.find("\"completedAt\""), written.find("\"id\""));
}

TEST_F(MigrationRunnerTest, NothingPendingLeavesTheFileUntouched) {
  // The two trailing spaces are valid after JSON but belong to this test, so a file encoded again
  // from the same records would be expected to lose them.
  writeText(root_ / "migrations.json", recordsJson(kAllIds) + "  ");
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "migrations.json").c_str(), &before), 0);
  run();
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "migrations.json").c_str(), &after), 0);
  EXPECT_EQ(readFileContents(root_ / "migrations.json"), recordsJson(kAllIds) + "  ");
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Putting a new file in place of the old one would change the inode even if the bytes were
  // equal.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(MigrationRunnerTest, AnEmptyListRunsEverything) {
  writeText(root_ / "migrations.json", recordsJson({}));
  run();
  EXPECT_EQ(recordedIds(root_.path()), kAllIds);
}

TEST_F(MigrationRunnerTest, UnknownRecordsAreKeptFirst) {
  // The unknown id stands ahead of a known one: it must neither fail the run nor be dropped, and
  // the two pending ids are appended after both.
  writeText(root_ / "migrations.json", recordsJson({"9999-from-the-future", "0001-relocate-volume-data"}));
  run();
  EXPECT_EQ(recordedIds(root_.path()),
            (std::vector<std::string>{"9999-from-the-future", "0001-relocate-volume-data",
                                      "0002-migrate-to-mirn-compose-yml", "0003-migrate-image-store-to-subdirectory"}));
}

class CorruptedStateFileTest : public MigrationRunnerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CorruptedStateFileTest, FailsBeforeAnyMigration) {
  writeText(root_ / "migrations.json", GetParam());
  // The image store migration would move content/ into images/, so finding the blob here
  // afterwards shows that it did not run.
  writeText(root_ / "content" / "blob", "x");
  try {
    run();
    FAIL() << "run succeeded";
  } catch (const MigrationError& error) {
    EXPECT_EQ(error.kind(), MigrationError::Kind::stateFileCorrupted);
    // Just the start of the message is fixed; the detail after the colon differs from case to
    // case.
    EXPECT_TRUE(std::string(error.what()).starts_with("Migration state file corrupted at " +
                                                      (root_ / "migrations.json").string() + ": "))
        << error.what();
  }
  EXPECT_EQ(readFileContents(root_ / "migrations.json"), GetParam());
  EXPECT_TRUE(std::filesystem::exists(root_ / "content" / "blob"));
}

// The cases range from text without the expected list to records with one wrong field: completedAt
// missing, no timestamp, or with fractional seconds, and an id that is a number. None may be
// skipped as a bad record; each fails the whole file.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptedStateFileTest,
                         ::testing::Values("", "null", R"({"completedMigrations": [{"id": "x"}]})",
                                           R"({"completedMigrations": [{"id": "x", "completedAt": "yesterday"}]})",
                                           R"({"completedMigrations": [{"id": "x", "completedAt": "2025-03-01T09:30:00.5Z"}]})",
                                           R"({"completedMigrations": [{"id": 1, "completedAt": "2025-03-01T09:30:00Z"}]})",
                                           R"({"other": []})"));

TEST_F(MigrationRunnerTest, AFailingMigrationStopsTheRunWithItsOwnError) {
  const auto& registered = MigrationRunner::registeredMigrations();
  const MigrationRunner runner({registered[0], std::make_shared<FailingMigration>(), registered[2]});
  EXPECT_THROW(run(runner), std::invalid_argument);
  // The first record was saved before the second migration threw, and the third was not reached.
  EXPECT_EQ(recordedIds(root_.path()), std::vector<std::string>{kAllIds[0]});
  // The next start runs the rest.
  run();
  EXPECT_EQ(recordedIds(root_.path()), kAllIds);
}

TEST_F(MigrationRunnerTest, AMigrationThatLeftWorkStaysUnrecordedAndRunsAtEveryStartUntilItIsDone) {
  const auto& registered = MigrationRunner::registeredMigrations();
  const auto leaving = std::make_shared<WorkLeavingMigration>();
  // The middle migration leaves work, which unlike an exception does not stop the run: the third
  // is still run and recorded.
  const MigrationRunner runner({registered[0], leaving, registered[2]});
  run(runner);
  EXPECT_EQ(recordedIds(root_.path()), (std::vector<std::string>{kAllIds[0], kAllIds[2]}));
  run(runner);
  EXPECT_EQ(leaving->runs, 2);
  EXPECT_EQ(recordedIds(root_.path()), (std::vector<std::string>{kAllIds[0], kAllIds[2]}));
  leaving->finishes = true;
  run(runner);
  // Records follow the order of completion, not of the list, so the second id now comes last.
  EXPECT_EQ(recordedIds(root_.path()), (std::vector<std::string>{kAllIds[0], kAllIds[2], kAllIds[1]}));
  run(runner);
  // Two runs that left work and one that finished make three; the fourth start finds the id
  // recorded and skips it.
  EXPECT_EQ(leaving->runs, 3);
}

TEST_F(MigrationRunnerTest, AStateFileThatCannotBeSavedFailsTheRunAndARerunChangesNothing) {
  writeText(root_ / "apps" / "web-1" / "db" / "table", "rows");
  writeText(root_ / "apps" / "web-1" / "uploads" / "a.png", "png");
  writeText(root_ / "apps" / "web-1" / "config.yaml", "{}");
  const MigrationRunner failingSaves(MigrationRunner::registeredMigrations(), [](const OwnFolder&, const std::string&, std::string_view) {
    throw std::system_error(ENOSPC, std::generic_category(), "write");
  });
  EXPECT_THROW(run(failingSaves), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(root_ / "migrations.json"));
  const auto firstLayout = layoutOf(root_.path());
  // The volumes were moved although no record of it could be saved, so the next run meets data
  // that is already in its new place.
  EXPECT_TRUE(firstLayout.contains("apps/web-1/data/db/table"));

  run();
  EXPECT_EQ(recordedIds(root_.path()), kAllIds);
  auto secondLayout = layoutOf(root_.path());
  // The saved state file is the one difference expected; any other would mean that the repeated
  // migration moved something twice.
  secondLayout.erase("migrations.json");
  EXPECT_EQ(secondLayout, firstLayout);
}

// The data root swapped for a link to a folder elsewhere after the engine
// opened it: the state file is read from and written to the root it opened,
// and the folder the link leads to is left as it was.
TEST_F(MigrationRunnerTest, TheStateFileStaysInTheRootOpenedWhenItsPlaceBecomesALink) {
  writeText(root_ / "migrations.json", recordsJson({kAllIds[0]}));
  // Has to be opened before the swap below, since resolving the path afterwards would follow the
  // link.
  const OwnFolder opened = OwnFolder::resolve(root_.path());
  const testing::TestFolder outside;
  // Lists every migration as done: if this file were read instead, nothing would be pending and
  // the kept root would still record just the first id.
  writeText(outside / "migrations.json", recordsJson(kAllIds));
  const std::filesystem::path kept = root_.path().string() + ".kept";
  std::filesystem::rename(root_.path(), kept);
  std::filesystem::create_directory_symlink(outside.path(), root_.path());
  runner_.run(MigrationRunner().run(opened));
  // Removes the link itself, not the folder it leads to, which frees the name so the real root can
  // go back for the checks.
  std::filesystem::remove(root_.path());
  std::filesystem::rename(kept, root_.path());
  EXPECT_EQ(recordedIds(root_.path()), kAllIds);
  EXPECT_EQ(readFileContents(outside / "migrations.json"), recordsJson(kAllIds));
  EXPECT_EQ(layoutOf(outside.path()), std::set<std::string>{"migrations.json"});
}

}  // namespace
}  // namespace mirn
