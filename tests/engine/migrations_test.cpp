/*
 * Runs each migration directly, without the runner, on data roots written out as files, and
 * compares the entries on disk before and after. No state file is involved, so a second call runs
 * the migration again and shows whether it copes with its own output or with a half-finished
 * earlier attempt. Bind mounts and the immutable flag make single file operations fail; tests that
 * need them are skipped where they cannot be set. Converted instances are read back through
 * InstanceStore, which checks that the engine can load what was written. The link tests at the end
 * put a symbolic link at one part of the root and expect a failure that changes nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <ostream>
#include <string>
#include <vector>

#include "bind_mount.h"
#include "coroutine_runner.h"
#include "immutable_flag.h"
#include "engine/instance_store.h"
#include "engine/migrations/m001_relocate_volume_data.h"
#include "engine/migrations/m002_migrate_to_mirn_compose_yml.h"
#include "engine/migrations/m003_migrate_image_store.h"
#include "logic/test_folder.h"
#include "migration_test_support.h"
#include "platform/iso8601.h"

namespace mirn {
namespace {

using testing::BindMount;
using testing::layoutOf;
using testing::writeText;

// Opens the root anew for each call, so two calls behave like two engine starts. Exceptions pass
// through, which lets tests tell a failed migration from one that returns workLeft.
MigrationOutcome migrateAt(const Migration& migration, const std::filesystem::path& root) {
  return migration.migrate(OwnFolder::resolve(root, false));
}

class MigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path apps() const { return root_ / "apps"; }
  MigrationOutcome migrate(const Migration& migration) const { return migrateAt(migration, root_.path()); }
  std::set<std::string> layout() const { return layoutOf(root_.path()); }
  // The folder must exist: the directory iterator throws on a missing one, so a folder that has
  // vanished is not mistaken for an empty one.
  std::set<std::string> layoutUnder(const std::string& folder) const { return layoutOf(root_ / folder); }

  testing::TestFolder root_;
};

// M001 --------------------------------------------------------------------

struct VolumeCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Files to create under apps/web-1.
  std::vector<std::string> files;
  // Every entry under apps/web-1 afterwards.
  std::set<std::string> layout;
  // Whether a second run leaves that layout. A volume left outside `data`
  // makes the existing `data` look like an old volume, so it does not.
  bool stable = true;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const VolumeCase& value) { return out << value.name; }

class RelocateVolumesTest : public MigrationsTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(RelocateVolumesTest, MovesVolumesIntoData) {
  // Each file holds its own relative path as text, but just the layout is compared.
  for (const std::string& file : GetParam().files) writeText(apps() / "web-1" / file, file);
  const M001RelocateVolumeDataMigration migration;
  EXPECT_EQ(migrate(migration), MigrationOutcome::complete);
  EXPECT_EQ(layoutUnder("apps/web-1"), GetParam().layout);
  // A case that is not stable ends here, as a second run would move its entries again.
  if (!GetParam().stable) return;
  // Its own output is left alone.
  migrate(migration);
  EXPECT_EQ(layoutUnder("apps/web-1"), GetParam().layout);
}

// The cases turn on what data/ holds. With folders alone it counts as already migrated; with a
// plain file it counts as an old volume of that name, so data/notes.txt ends as
// data/data/notes.txt. A leftover temporary folder holds such a volume from an interrupted run and
// becomes data/data, unless that exists, in which case the leftover goes. A volume whose target
// exists stays outside: db/old remains because data/db is there, while logs still moves. Reserved
// and hidden names stay, and with nothing else to move no data/ is created.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelocateVolumesTest,
    ::testing::Values(
        VolumeCase{"VolumesBesideConfig",
                   {"db/table", "uploads/a.png", "config.yaml"},
                   {"config.yaml", "data/", "data/db/", "data/db/table", "data/uploads/", "data/uploads/a.png"}},
        VolumeCase{"OldVolumeNamedData",
                   {"data/dump.sql", "db/table"},
                   {"data/", "data/data/", "data/data/dump.sql", "data/db/", "data/db/table"}},
        VolumeCase{"DataWithFoldersOnly", {"data/db/table"}, {"data/", "data/db/", "data/db/table"}},
        VolumeCase{"DataWithAPlainFile", {"data/notes.txt"}, {"data/", "data/data/", "data/data/notes.txt"}},
        VolumeCase{"LeftoverTemporaryFolder",
                   {"data.__mirn_migration_temp__/dump.sql", "data/db/table", "cache/x"},
                   {"data/", "data/data/", "data/data/dump.sql", "data/db/", "data/db/table", "data/cache/",
                    "data/cache/x"}},
        VolumeCase{"LeftoverTemporaryFolderWithDataDataPresent",
                   {"data.__mirn_migration_temp__/old.sql", "data/data/new.sql"},
                   {"data/", "data/data/", "data/data/new.sql"}},
        VolumeCase{"TargetAlreadyThereAfterResuming",
                   {"data.__mirn_migration_temp__/x", "data/db/new", "db/old", "logs/x"},
                   {"db/", "db/old", "data/", "data/data/", "data/data/x", "data/db/", "data/db/new", "data/logs/",
                    "data/logs/x"},
                   false},
        VolumeCase{"ReservedNamesStay",
                   {"containers/c", "env.history.json", ".hidden/x"},
                   {"containers/", "containers/c", "env.history.json", ".hidden/", ".hidden/x"}}),
    [](const auto& info) { return info.param.name; });

// A leftover temporary folder that goes while data/data is there: what is
// mounted into it is the user's and stays with the mount point, the rest
// goes.
TEST_F(MigrationsTest, ALeftoverTemporaryFolderKeepsWhatIsMountedIntoIt) {
  const std::filesystem::path temporary = apps() / "web-1" / M001RelocateVolumeDataMigration::kTemporaryName;
  writeText(temporary / "old.sql", "old");
  // With data/data present the temporary folder is no longer needed, which leads the migration to
  // delete it rather than move it into place.
  writeText(apps() / "web-1" / "data" / "data" / "new.sql", "new");
  writeText(root_ / "disk" / "photo.jpg", "the user's");
  std::filesystem::create_directories(temporary / "mounted");
  BindMount disk(root_ / "disk", temporary / "mounted");
  if (!disk.mounted()) GTEST_SKIP() << "bind mounts need root";
  // What stays is work left for the next start.
  EXPECT_EQ(migrate(M001RelocateVolumeDataMigration()), MigrationOutcome::workLeft);
  // Looks at the source of the mount: both paths show the same files, so a delete that went into
  // the mount would empty this folder too.
  EXPECT_EQ(layoutUnder("disk"), std::set<std::string>{"photo.jpg"});
  EXPECT_FALSE(std::filesystem::exists(temporary / "old.sql"));
  EXPECT_TRUE(std::filesystem::exists(apps() / "web-1" / "data" / "data" / "new.sql"));
}

// A folder that cannot be migrated is work left, and the next start runs the
// migration again on a root the engine has used since. Its instance
// folders, which hold their instance files, are in the current layout: a
// plain file in `data/` and a folder beside it are the user's, no old
// volumes.
TEST_F(MigrationsTest, AFolderThatFailedIsTriedAgainAndFoldersOfTheCurrentLayoutStay) {
  writeText(apps() / "web-1" / "db" / "table", "rows");
  {
    // An immutable folder lets nothing be created, renamed or removed in it, even by root, so
    // data/ cannot be made inside web-1. The block ends before the second run, which needs the
    // flag gone.
    const testing::ImmutableFlag locked(apps() / "web-1");
    if (!locked.set()) GTEST_SKIP() << "no immutable flag here";
    EXPECT_EQ(migrate(M001RelocateVolumeDataMigration()), MigrationOutcome::workLeft);
  }
  // The failed attempt leaves the volume where it was, with no data/ beside it.
  EXPECT_EQ(layoutUnder("apps/web-1"), (std::set<std::string>{"db/", "db/table"}));
  // Without mirn-compose.yml this folder would be migrated: the plain data/notes.txt would make
  // data/ look like an old volume, and backup/ would be moved as another.
  for (const char* file : {"mirn-compose.yml", "data/www/index.html", "data/notes.txt", "backup/www.tar"}) {
    writeText(apps() / "hello-2" / file, file);
  }
  const std::set<std::string> current = layoutUnder("apps/hello-2");
  EXPECT_EQ(migrate(M001RelocateVolumeDataMigration()), MigrationOutcome::complete);
  EXPECT_EQ(layoutUnder("apps/web-1"), (std::set<std::string>{"data/", "data/db/", "data/db/table"}));
  EXPECT_EQ(layoutUnder("apps/hello-2"), current);
}

TEST_F(MigrationsTest, RelocatingWithoutAppsDoesNothing) {
  // This is the old folder at the root, not a data/ inside an instance folder. The volume
  // migration looks under apps/, so it must neither touch this one nor create apps/.
  writeText(root_ / "data" / "web-1" / "db" / "table", "rows");
  const auto before = layout();
  migrate(M001RelocateVolumeDataMigration());
  EXPECT_EQ(layout(), before);
}

// M003 --------------------------------------------------------------------

TEST_F(MigrationsTest, ImageStoreEntriesMoveUnlessAlreadyThere) {
  writeText(root_ / "state.json", "{}");
  writeText(root_ / "content" / "blobs" / "a", "root copy");
  // An entry is moved whole or not at all. As images/content exists, the root's content/ is not
  // merged into it and blob a stays, while the two plain files still move.
  writeText(root_ / "images" / "content" / "blobs" / "b", "kept");
  writeText(root_ / "initfs.ext4", "fs");
  migrate(M003MigrateImageStoreToSubdirectory());
  EXPECT_EQ(layout(), (std::set<std::string>{"content/", "content/blobs/", "content/blobs/a", "images/",
                                              "images/content/", "images/content/blobs/", "images/content/blobs/b",
                                              "images/initfs.ext4", "images/state.json"}));
}

TEST_F(MigrationsTest, ImageStoreMovesInOrderAndStopsAtTheFirstFailure) {
  writeText(root_ / "state.json", "{}");
  writeText(root_ / "content" / "blob", "b");
  writeText(root_ / "initfs.ext4", "fs");
  writeText(root_ / "containers" / "c", "c");
  // A mount point cannot be renamed: the move of `initfs.ext4` fails.
  const BindMount busy(root_ / "initfs.ext4");
  if (!busy.mounted()) GTEST_SKIP() << "bind mounts need root";
  // A failed move here is thrown, where the volume migration reports a folder it cannot migrate as
  // work left.
  EXPECT_THROW(migrate(M003MigrateImageStoreToSubdirectory()), std::system_error);
  // Moves made before the failure are not undone; a later run carries on with what is still at the
  // root.
  EXPECT_TRUE(std::filesystem::exists(root_ / "images" / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "images" / "content" / "blob"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "initfs.ext4"));
  // Comes after initfs.ext4 in the order of moves, so it is not attempted once that one fails.
  EXPECT_TRUE(std::filesystem::exists(root_ / "containers" / "c"));
}

// `images/` a link to a folder elsewhere: nothing moves there, and the
// migration fails naming the link.
TEST_F(MigrationsTest, ImageStoreMovesNothingThroughALink) {
  writeText(root_ / "content" / "blobs" / "a", "blob");
  const testing::TestFolder outside;
  std::filesystem::create_directory_symlink(outside.path(), root_ / "images");
  try {
    migrate(M003MigrateImageStoreToSubdirectory());
    ADD_FAILURE() << "the link was followed";
  } catch (const std::system_error& error) {
    // The root is made canonical, but images is appended afterwards: resolving the whole path
    // would give the link's target instead of the link the message names.
    EXPECT_EQ(std::string(error.what()),
              (std::filesystem::canonical(root_.path()) / "images").string() + " is a symbolic link, not a folder");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(std::filesystem::exists(root_ / "content" / "blobs" / "a"));
}

// M002 --------------------------------------------------------------------

std::string legacyRecord(const std::string& id, const std::string& dataPath, const std::string& variables) {
  // The last argument is raw JSON placed after the instance object, so unless empty it must begin
  // with a comma, as in , "variables": {"A": "b"}. The other values are inserted unescaped and
  // must hold no quote or backslash.
  return R"({"instance": {"id": ")" + id + R"(", "templateId": "web", "templateVersion": "2.0.0", "name": "Web )" + id +
         R"(", "createdAt": "2025-03-01T09:30:00Z", "state": "stopped", "dataPath": ")" + dataPath +
         R"(", "containerStates": {}, "autoStart": true, "portConflicts": [], "dismissedNoticeIds": ["n1"]})" +
         variables + "}";
}

// Expects the apps folder of a data root, since the store is opened on its parent.
std::vector<InstanceStore::PersistedInstance> loadAll(const std::filesystem::path& apps) {
  testing::CoroutineRunner runner;
  InstanceStore store(OwnFolder::resolve(apps.parent_path()));
  return runner.run(store.loadAll()).instances;
}

// The one instance loaded from `apps`.
InstanceStore::PersistedInstance onlyInstance(const std::filesystem::path& apps) {
  auto loaded = loadAll(apps);
  // Throws because a function that returns a value cannot use the ASSERT macros; GoogleTest
  // reports the exception as a failure of the test.
  if (loaded.size() != 1) throw std::runtime_error("loaded " + std::to_string(loaded.size()) + " instances");
  return std::move(loaded.front());
}

TEST_F(MigrationsTest, ConvertsARecordWithItsSettings) {
  // The port and environment entries mix forms that convert with forms that do not, and the three
  // containers differ in which settings they have. The checks at the end of the test go through
  // what becomes of each.
  writeText(root_ / "data" / "web-1" / "config.yaml", R"(containers:
  app:
    exposedPorts:
      53/udp: {hostPort: 153}
      "8080": {hostPort: 18080}
      80/tcp: {hostPort: 8081}
      http: {hostPort: 9000}
      443: {hostPort: "4443"}
    environmentVariables: {MODE: production, WORKERS: 4, DEBUG: false}
  cache:
    resources: {memoryMB: 512}
  idle:
    image: ignored
)");
  // The data path still names the old data/ folder, so it has to be followed to its new place once
  // that folder has become apps/.
  writeText(root_ / "instances" / "web-1.json",
            legacyRecord("1", (root_ / "data" / "web-1").string(),
                         R"(, "variables": {"DB_PASSWORD": "s3cret", "TIMEZONE": "UTC", "UID": "1000"})"));
  // Neither name ends in lower-case .json, so neither is taken for a record. They stay and do not
  // count as work left.
  writeText(root_ / "instances" / "notes.JSON", "{}");
  writeText(root_ / "instances" / "notes.txt", "");

  EXPECT_EQ(migrate(M002MigrateToMirnComposeYml()), MigrationOutcome::complete);

  // A converted record is deleted, which keeps the next run from converting it again.
  EXPECT_EQ(layoutUnder("instances"), (std::set<std::string>{"notes.JSON", "notes.txt"}));
  // As there was no apps/ yet, the whole data/ folder was renamed to it; config.yaml then went
  // once its settings were in the new file.
  EXPECT_FALSE(std::filesystem::exists(root_ / "data"));
  EXPECT_EQ(layoutUnder("apps"), (std::set<std::string>{"web-1/", "web-1/mirn-compose.yml"}));
  struct stat file {};
  ASSERT_EQ(::stat((apps() / "web-1" / "mirn-compose.yml").c_str(), &file), 0);
  // The mask drops the file type bits. Access is for the owner alone, as the file holds values
  // such as DB_PASSWORD.
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  const auto instance = onlyInstance(apps());
  EXPECT_EQ(instance.metadata, (InstanceMetadata{.id = "1",
                                                 .name = "Web 1",
                                                 .templateId = "web",
                                                 .templateVersion = "2.0.0",
                                                 .createdAt = *parseIso8601("2025-03-01T09:30:00Z"),
                                                 .autoStart = true,
                                                 .dismissedNoticeIds = {"n1"}}));
  // TIMEZONE and UID are built-in variables and are dropped, leaving the one the user set.
  EXPECT_EQ(instance.override.variables(),
            (std::map<std::string, TemplateVariable>{{"DB_PASSWORD", TemplateVariable{.value = "s3cret"}}}));
  const auto services = instance.override.services();
  // The idle container has just an image, which is not carried over, so it gets no service and two
  // of the three remain.
  ASSERT_EQ(services.size(), 2u);
  std::set<std::string> ports;
  const auto appPorts = services.at("app").ports();
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(appPorts);
  for (const PortSpec& port : *appPorts) ports.insert(port.rawValue());
  // Host port comes first: 53/udp with 153 becomes 153:53/udp, and 80/tcp with 8081 becomes
  // 8081:80, as tcp is the default and is left out. The key http is no port number and the host
  // port "4443" is a string, so both entries are dropped.
  EXPECT_EQ(ports, (std::set<std::string>{"153:53/udp", "18080:8080", "8081:80"}));
  // Numbers and booleans become text, so 4 turns into "4" and false into "false".
  EXPECT_EQ(services.at("app").environment(),
            (std::map<std::string, std::string>{{"DEBUG", "false"}, {"MODE", "production"}, {"WORKERS", "4"}}));
  EXPECT_FALSE(services.at("app").deploy());
  // The memoryMB of 512 becomes the limit 512M. Settings a container lacks stay unset, as the
  // checks on either side show, rather than becoming empty ones.
  EXPECT_EQ(services.at("cache").deploy()->resources->limits->memory, "512M");
  EXPECT_FALSE(services.at("cache").ports());
  EXPECT_FALSE(services.at("cache").environment());
}

TEST_F(MigrationsTest, SubstitutionsServeWhenVariablesAreNullAndBuiltInsAreDropped) {
  std::filesystem::create_directories(apps() / "web-2");
  writeText(root_ / "instances" / "web-2.json",
            legacyRecord("2", (apps() / "web-2").string(),
                         R"(, "variables": null, "substitutions": {"TIMEZONE": "UTC", "GID": "1", "APP_KEY": "k"})"));
  migrate(M002MigrateToMirnComposeYml());
  const auto instance = onlyInstance(apps());
  EXPECT_EQ(instance.override.variables(),
            (std::map<std::string, TemplateVariable>{{"APP_KEY", TemplateVariable{.value = "k"}}}));
  // The instance folder has no config.yaml, which is not an error: the record converts without
  // service overrides.
  EXPECT_TRUE(instance.override.services().empty());
}

TEST_F(MigrationsTest, BothRootFoldersLeaveDataInPlace) {
  writeText(root_ / "data" / "old" / "x", "x");
  // With apps/ already present data/ cannot take its name, so it must be left as it is, neither
  // merged nor deleted.
  std::filesystem::create_directories(apps() / "web-3");
  writeText(root_ / "instances" / "web-3.json", legacyRecord("3", (apps() / "web-3").string(), ""));
  migrate(M002MigrateToMirnComposeYml());
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "old" / "x"));
  // Without variable values the document has no variables key.
  EXPECT_EQ(readFileContents(apps() / "web-3" / "mirn-compose.yml").find("variables"), std::string::npos);
  // The field is unset, not an empty map, which matches the missing key in the text.
  EXPECT_FALSE(onlyInstance(apps()).override.xMirn()->variables);
}

TEST_F(MigrationsTest, AnOutsideDataPathGetsItsFileUnderApps) {
  testing::TestFolder outside;
  writeText(outside / "db" / "table", "rows");
  writeText(root_ / "instances" / "web-4.json", legacyRecord("4", outside.path().string(), ""));
  migrate(M002MigrateToMirnComposeYml());
  // The user's folder is neither moved nor written to. Just the instance file goes under apps/, in
  // a folder made for it.
  EXPECT_EQ(layoutOf(outside.path()), (std::set<std::string>{"db/", "db/table"}));
  EXPECT_EQ(layoutUnder("apps"), (std::set<std::string>{"web-4/", "web-4/mirn-compose.yml"}));
  EXPECT_EQ(onlyInstance(apps()).metadata.id, "4");
}

TEST_F(MigrationsTest, AnOldRootThatCannotMoveFailsTheMigration) {
  writeText(root_ / "data" / "web-5" / "db" / "table", "rows");
  writeText(root_ / "instances" / "web-5.json", legacyRecord("5", (root_ / "data" / "web-5").string(), ""));
  // Makes data/ a mount point, so renaming it to apps/ fails with the folder busy.
  const BindMount busy(root_ / "data");
  if (!busy.mounted()) GTEST_SKIP() << "bind mounts need root";
  EXPECT_THROW(migrate(M002MigrateToMirnComposeYml()), std::system_error);
  // The rename comes before any record is converted, so a failure there leaves the records for the
  // next start.
  EXPECT_TRUE(std::filesystem::exists(root_ / "instances" / "web-5.json"));
  EXPECT_FALSE(std::filesystem::exists(apps()));
}

// A record whose old files could not go after its instance file was
// written is tried again at the next start: the instance file, which the
// engine has served since, is kept, and the old files go.
TEST_F(MigrationsTest, ARecordWrittenBeforeKeepsItsInstanceFileWhenTriedAgain) {
  std::filesystem::create_directories(apps() / "web-6");
  writeText(root_ / "instances" / "web-6.json", legacyRecord("6", (apps() / "web-6").string(), ""));
  {
    // Blocks deletion inside instances/ while apps/ stays writable, so the instance file is
    // written but its record cannot go.
    const testing::ImmutableFlag locked(root_ / "instances");
    if (!locked.set()) GTEST_SKIP() << "no immutable flag here";
    EXPECT_EQ(migrate(M002MigrateToMirnComposeYml()), MigrationOutcome::workLeft);
  }
  EXPECT_TRUE(std::filesystem::exists(root_ / "instances" / "web-6.json"));
  const std::filesystem::path file = apps() / "web-6" / "mirn-compose.yml";
  // Adds a YAML comment: the file stays valid, and writing it again from the record would lose the
  // line.
  const std::string changed = readFileContents(file) + "# changed since\n";
  writeText(file, changed);
  EXPECT_EQ(migrate(M002MigrateToMirnComposeYml()), MigrationOutcome::complete);
  EXPECT_EQ(readFileContents(file), changed);
  EXPECT_TRUE(layoutUnder("instances").empty());
}

TEST_F(MigrationsTest, RecordsThatCannotConvertStay) {
  writeText(root_ / "instances" / "broken.json", "{not json");
  // The id contains a step to the parent folder and the data path does not lie in this root.
  writeText(root_ / "instances" / "escape.json",
            R"({"instance": {"id": "../x", "templateId": "web", "name": "E", "createdAt": "2025-03-01T09:30:00Z",
                "state": "stopped", "dataPath": "/nowhere/else"}})");
  // Records that cannot convert are reported as work left rather than thrown, so one bad record
  // does not fail the migration.
  EXPECT_EQ(migrate(M002MigrateToMirnComposeYml()), MigrationOutcome::workLeft);
  EXPECT_EQ(layoutUnder("instances"), (std::set<std::string>{"broken.json", "escape.json"}));
  // With nothing converted there is no reason to create the folder.
  EXPECT_FALSE(std::filesystem::exists(apps()));
}

// Links -------------------------------------------------------------------

// An old-layout root with a link put at one part below it, to a folder
// outside that holds what the migration looks for: the migration fails
// naming the link, nothing moves, is written or goes, in the root or
// outside.
TEST(MigrationLinksTest, ALinkBelowTheRootFailsTheMigrationNamingItAndChangesNothing) {
  namespace fs = std::filesystem;
  // Rows refer to these two by reference, so they have to be declared before the table and outlive
  // it.
  const M001RelocateVolumeDataMigration m001;
  const M002MigrateToMirnComposeYml m002;
  struct Row {
    const char* name;
    const Migration& migration;
    // Lays the root out and fills the outside folder; `link` is put at its
    // place in the root, leading to the outside folder.
    std::function<void(const fs::path& root, const fs::path& outside)> layOut;
    // Relative to the root. The layout must create the link's parent folder but nothing at this
    // place itself, or creating the link would fail.
    std::string link;
  };
  const auto oldVolumes = [](const fs::path& folder) { writeText(folder / "db" / "table", "rows"); };
  // The record may lie in the root or in the outside folder, but its data path always starts at
  // the root, so in the rows about linked folders it leads through the link.
  const auto record = [](const fs::path& root, const fs::path& instances, const std::string& folder) {
    writeText(instances / "web-1.json", legacyRecord("1", (root / folder).string(), R"(, "variables": {"A": "b"})"));
  };
  // The layouts capture the helpers above by reference and are called while those are still in
  // scope.
  const Row rows[] = {
      {"apps/ for the volumes", m001, [&](const fs::path&, const fs::path& outside) { oldVolumes(outside / "web-1"); },
       "apps"},
      {"an instance folder for the volumes", m001,
       [&](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "apps");
         oldVolumes(outside);
       },
       "apps/web-1"},
      {"data/ beside an old data volume in the temporary folder", m001,
       [&](const fs::path& root, const fs::path& outside) {
         // A volume waits to be moved and a leftover waits to become data/data. If the linked
         // data/ were followed, both would land in the outside folder.
         oldVolumes(root / "apps" / "web-1");
         writeText(root / "apps" / "web-1" / M001RelocateVolumeDataMigration::kTemporaryName / "dump.sql", "old");
         writeText(outside / "notes.txt", "the user's");
       },
       "apps/web-1/data"},
      {"the temporary folder of an old data volume", m001,
       [&](const fs::path& root, const fs::path& outside) {
         // With data/data in place the leftover temporary folder is due for deletion; here it is
         // the link, so following it would delete the user's dump.sql outside.
         writeText(root / "apps" / "web-1" / "data" / "data" / "new.sql", "new");
         writeText(outside / "dump.sql", "the user's");
       },
       std::string("apps/web-1/") + std::string(M001RelocateVolumeDataMigration::kTemporaryName)},
      {"a volume", m001,
       [&](const fs::path& root, const fs::path& outside) {
         writeText(root / "apps" / "web-1" / "config.yaml", "");
         oldVolumes(outside);
       },
       "apps/web-1/uploads"},
      {"instances/", m002,
       [&](const fs::path& root, const fs::path& outside) {
         // The folder the record names exists, so the link at instances/ is the one thing that can
         // fail this row.
         fs::create_directories(root / "apps" / "web-1");
         record(root, outside, "apps/web-1");
       },
       "instances"},
      {"the old root folder data/", m002,
       [&](const fs::path& root, const fs::path& outside) {
         // The linked data/ is the folder that would be renamed to apps/. The record itself is a
         // good one, and it must still be there afterwards.
         writeText(outside / "web-1" / "config.yaml", "containers: {}\n");
         record(root, root / "instances", "data/web-1");
       },
       "data"},
      {"apps/ for the instance files", m002,
       [&](const fs::path& root, const fs::path& outside) {
         writeText(outside / "web-1" / "config.yaml", "containers: {}\n");
         record(root, root / "instances", "apps/web-1");
       },
       "apps"},
      {"an instance's folder", m002,
       [&](const fs::path& root, const fs::path& outside) {
         // Creates just apps/, leaving the name web-1 free for the link.
         fs::create_directories(root / "apps");
         writeText(outside / "config.yaml", "containers: {}\n");
         record(root, root / "instances", "apps/web-1");
       },
       "apps/web-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::TestFolder root;
    const testing::TestFolder outside;
    row.layOut(root.path(), outside.path());
    fs::create_directory_symlink(outside.path(), root / row.link);
    // Taken after the link is made. The walk does not descend into linked folders, so what lies
    // behind the link needs the second snapshot.
    const std::set<std::string> rootBefore = layoutOf(root.path());
    const std::set<std::string> outsideBefore = layoutOf(outside.path());
    try {
      migrateAt(row.migration, root.path());
      // Does not end the test, so the layouts are still compared and the remaining rows still run.
      ADD_FAILURE() << "the migration went through the link";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string(error.what()),
                (fs::canonical(root.path()) / row.link).string() + " is a symbolic link, not a folder");
    }
    EXPECT_EQ(layoutOf(root.path()), rootBefore);
    EXPECT_EQ(layoutOf(outside.path()), outsideBefore);
  }
}

// The data root reached through a link, as an older engine was given it: a
// record that names its folder in apps/ by that path gets its instance file
// in that folder, beside its data.
TEST(MigrationLinksTest, ARecordNamingItsFolderThroughTheRootsLinkKeepsThatFolder) {
  namespace fs = std::filesystem;
  const testing::TestFolder base;
  // Both names live in one temporary folder, so the link and its target are cleaned up together.
  const fs::path real = base / "real";
  const fs::path linked = base / "linked";
  writeText(real / "apps" / "my-notes" / "db" / "table", "rows");
  fs::create_directory_symlink(real, linked);
  // The path in the record goes through the link while the files lie under real, so comparing the
  // two as text would take the folder for one outside the root.
  writeText(real / "instances" / "web-1.json", legacyRecord("1", (linked / "apps" / "my-notes").string(), ""));
  EXPECT_EQ(migrateAt(M002MigrateToMirnComposeYml(), linked), MigrationOutcome::complete);
  // The instance file joins the data in my-notes and no second folder appears, unlike for a data
  // path that really lies outside.
  EXPECT_EQ(layoutOf(real / "apps"),
            (std::set<std::string>{"my-notes/", "my-notes/db/", "my-notes/db/table", "my-notes/mirn-compose.yml"}));
}

}  // namespace
}  // namespace mirn
