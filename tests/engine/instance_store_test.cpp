#include "engine/instance_store.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bind_mount.h"
#include "empty_file_tree.h"
#include "folder_open_hook.h"
#include "immutable_flag.h"
#include "logic/test_folder.h"
#include "migration_test_support.h"
#include "platform/file_contents.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;
using testing::writeText;

template <class T>
T await(asio::awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return info.st_mode & 07777;
}

InstanceMetadata metadata(const std::string& id, const std::string& name) {
  using namespace std::chrono;
  return {.id = id,
          .name = name,
          .templateId = "hello",
          .templateVersion = "1.0",
          .createdAt = Date(sys_days(2025y / 3 / 1) + 12h + 30min + 45s + 120ms),
          .autoStart = true,
          .dismissedNoticeIds = {"first-login"}};
}

// An override as the instance manager keeps it: tagged keys, a tagged key
// without a value, texts that look like other scalars, removals, variables.
SerializableOverride realisticOverride(const std::string& id) {
  ComposeService web(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::vector<PortSpec>{PortSpec("9000:8080"), PortSpec("5353:53/udp")}, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt);
  web.setEnvironmentMap(EnvironmentVariables({{"EMPTY", ""}, {"NULL_TEXT", "null"}, {"NUMBER", "8080"}}, {"DEBUG"}));
  ComposeService db(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ComposeXMirn xMirn{.instance = metadata(id, "Caf\u00e9 \u2615 \u65e5\u672c"),
                     .variables = std::map<std::string, TemplateVariable>{
                         {"SESSION_SECRET", {.value = "s3cr\u00e9t: \"quoted\""}}, {"ADMIN_PASSWORD", {.value = ""}}}};
  ServicePropertyTags webTags;
  webTags.ports = ComposeTag::override;
  webTags.environment = ComposeTag::override;
  ServicePropertyTags dbTags;
  dbTags.ports = ComposeTag::reset;
  dbTags.image = ComposeTag::reset;
  return {MirnCompose({{"web", web}, {"db", db}}, xMirn), {{"web", webTags}, {"db", dbTags}}};
}

class InstanceStoreTest : public ::testing::Test {
 protected:
  // The data root as the engine resolves it: the store names its folders by
  // their resolved paths, whatever TMPDIR is.
  OwnFolder dataRoot() const { return OwnFolder::resolve(root_ / "data-root"); }
  fs::path apps() const { return dataRoot().path() / "apps"; }

  TestFolder root_;
};

TEST_F(InstanceStoreTest, SavesAndLoadsAnOverrideUnchanged) {
  InstanceStore store(dataRoot());
  const SerializableOverride saved = realisticOverride("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  await(store.save(saved, (apps() / "hello-1").string()));
  const std::vector<InstanceStore::PersistedInstance> loaded = await(store.loadAll()).instances;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].metadata, *saved.compose.xMirn()->instance);
  EXPECT_EQ(loaded[0].override, saved.compose);
  EXPECT_EQ(loaded[0].tags, saved.tags);

  const std::string text = readFileContents(apps() / "hello-1/mirn-compose.yml");
  EXPECT_NE(text.find("ports: !reset ~"), std::string::npos) << text;
  EXPECT_NE(text.find("createdAt: 2025-03-01T12:30:45.12Z"), std::string::npos) << text;
  for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << text;
}

TEST_F(InstanceStoreTest, KeepsTheFilesPrivate) {
  InstanceStore store(dataRoot());
  EXPECT_EQ(modeOf(apps()), 0700u);
  await(store.save(realisticOverride("a"), (apps() / "hello-a").string()));
  EXPECT_EQ(modeOf(apps() / "hello-a"), 0700u);
  EXPECT_EQ(modeOf(apps() / "hello-a/mirn-compose.yml"), 0600u);
}

TEST_F(InstanceStoreTest, OpeningRemovesTheTemporaryFilesOfInterruptedSaves) {
  const fs::path outside = root_ / "elsewhere";
  {
    InstanceStore store(dataRoot());
    await(store.save(realisticOverride("a"), (apps() / "hello-a").string()));
  }
  const std::string leftover = ".mirn-compose.yml.tmp-Ab12Cd";
  writeText(apps() / "hello-a" / leftover, "services: [cut");
  writeText(apps() / "hello-a/data" / leftover, "a container's file");
  writeText(apps() / "hello-a/.mirn-compose.yml.tmp-short", "kept");
  writeText(outside / leftover, "outside");
  fs::create_directory_symlink(outside, apps() / "linked");

  InstanceStore reopened(dataRoot());
  EXPECT_FALSE(fs::exists(apps() / "hello-a" / leftover));
  // Only the instance folders themselves, never their data or a link.
  EXPECT_TRUE(fs::exists(apps() / "hello-a/data" / leftover));
  EXPECT_TRUE(fs::exists(apps() / "hello-a/.mirn-compose.yml.tmp-short"));
  EXPECT_EQ(readFileContents(outside / leftover), "outside");
  EXPECT_EQ(await(reopened.loadAll()).instances.size(), 1u);
}

TEST_F(InstanceStoreTest, AFailedSaveLeavesNoTraceAndTheOldFile) {
  InstanceStore store(dataRoot());
  const fs::path folder = apps() / "hello-a";
  // An instance file that is a folder with content cannot be replaced.
  writeText(folder / "mirn-compose.yml" / "keep", "old");
  EXPECT_ANY_THROW(await(store.save(realisticOverride("a"), folder.string())));
  EXPECT_EQ(readFileContents(folder / "mirn-compose.yml" / "keep"), "old");
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"mirn-compose.yml"});
}

TEST_F(InstanceStoreTest, LoadAllPassesOverWhatIsNoInstance) {
  InstanceStore store(dataRoot());
  await(store.save(realisticOverride("a"), (apps() / "hello-a").string()));
  await(store.save(realisticOverride("a"), (apps() / "copy-of-a").string()));
  await(store.save(realisticOverride("h"), (apps() / ".hidden").string()));
  fs::create_directories(apps() / "no-file");
  writeText(apps() / "plain-file", "services: {}\n");
  writeText(apps() / "broken/mirn-compose.yml", "services: [unclosed\n");
  const std::string withoutInstance = "services:\n  web:\n    image: busybox\n";
  writeText(apps() / "no-metadata/mirn-compose.yml", withoutInstance);

  // A file that is not UTF-8 is passed over.
  await(store.save(realisticOverride("b"), (apps() / "not-utf8").string()));
  std::string text = readFileContents(apps() / "not-utf8/mirn-compose.yml");
  text.replace(text.find("name: "), 6, "name: \xff");
  writeText(apps() / "not-utf8/mirn-compose.yml", text);

  const InstanceStore::LoadedInstances loaded = await(store.loadAll());
  std::multiset<std::string> ids;
  for (const auto& instance : loaded.instances) ids.insert(instance.metadata.id);
  // Two folders holding one id are both loaded.
  EXPECT_EQ(ids, (std::multiset<std::string>{"a", "a"}));
  EXPECT_FALSE(loaded.complete);
  EXPECT_EQ(readFileContents(apps() / "no-metadata/mirn-compose.yml"), withoutInstance);

  for (const char* folder : {"broken", "no-metadata", "not-utf8"}) fs::remove_all(apps() / folder);
  EXPECT_TRUE(await(store.loadAll()).complete);

  fs::remove_all(apps());
  EXPECT_TRUE(await(store.loadAll()).instances.empty());
}

// What cannot be read is no damaged file to pass over: the load fails
// naming it and the reason, and leaves it as it is.
TEST_F(InstanceStoreTest, AnInstanceFileThatCannotBeReadFailsTheLoadNamingIt) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* reason;
  };
  const Row rows[] = {
      {"a link (to itself)", [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
       "is a symbolic link, not a regular file"},
      {"2 GiB", [](const fs::path& file) { fs::resize_file(file, std::uintmax_t{2} << 30); }, "larger than"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is a FIFO"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestFolder root;
    const OwnFolder dataRoot = OwnFolder::resolve(root.path());
    const fs::path apps = dataRoot.path() / "apps";
    InstanceStore store(dataRoot);
    await(store.save(realisticOverride("a"), (apps / "hello-a").string()));
    await(store.save(realisticOverride("b"), (apps / "hello-b").string()));
    const fs::path file = apps / "hello-b" / "mirn-compose.yml";
    if (std::string(row.name) != "2 GiB") fs::remove(file);
    row.make(file);
    try {
      await(store.loadAll());
      ADD_FAILURE() << "the load succeeded";
    } catch (const fs::filesystem_error& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(file.string()), std::string::npos) << text;
      EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
  }
}

TEST_F(InstanceStoreTest, RemovesOnlyWhatItOwns) {
  InstanceStore store(dataRoot());
  const auto saveWithData = [&](const fs::path& folder) {
    await(store.save(realisticOverride("a"), folder.string()));
    writeText(folder / "data/www/index.html", "page");
  };
  struct Case {
    std::string name;
    fs::path folder;
    bool removeData;
    bool folderGone, dataKept;
  };
  const fs::path outside = root_ / "elsewhere";
  const Case cases[] = {
      {"instance folder", apps() / "hello-a", true, true, false},
      {"instance folder, trailing slash", apps() / "hello-b/", true, true, false},
      {"instance folder, file only", apps() / "hello-c", false, false, true},
      {"outside folder", outside, true, false, true},
      {"outside through ..", apps() / ".." / "elsewhere", true, false, true},
  };
  for (const Case& c : cases) {
    saveWithData(c.folder);
    await(store.deleteDirectory(c.folder.string(), c.removeData));
    EXPECT_EQ(!fs::exists(c.folder), c.folderGone) << c.name;
    EXPECT_EQ(fs::exists(c.folder / "data/www/index.html"), c.dataKept) << c.name;
    EXPECT_FALSE(fs::exists(c.folder / "mirn-compose.yml")) << c.name;
  }

  // A link under apps/ goes; the folder it points to stays.
  saveWithData(outside);
  fs::create_directory_symlink(outside, apps() / "linked");
  await(store.deleteDirectory((apps() / "linked").string(), true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps() / "linked")));
  EXPECT_TRUE(fs::exists(outside / "mirn-compose.yml"));
  EXPECT_TRUE(fs::exists(outside / "data/www/index.html"));

  // Nothing there is no failure.
  await(store.deleteDirectory((apps() / "missing").string(), true));
  await(store.deleteDirectory((apps() / "missing").string(), false));
}

// `apps/` replaced by a link to a folder that holds one of the instance's
// name: the store works on the folder it opened, and nothing the link leads
// to is read, written or removed; a store opened over the link refuses it.
TEST_F(InstanceStoreTest, AppsReplacedByALinkIsNeverFollowed) {
  InstanceStore store(dataRoot());
  await(store.save(realisticOverride("a"), (apps() / "hello-a").string()));
  const fs::path outside = root_ / "outside";
  writeText(outside / "hello-a" / "data" / "kept", "outside");
  fs::rename(apps(), dataRoot().path() / "apps.moved");
  fs::create_directory_symlink(outside, apps());
  await(store.deleteDirectory((apps() / "hello-a").string(), true));
  EXPECT_FALSE(fs::exists(dataRoot().path() / "apps.moved" / "hello-a"));
  EXPECT_EQ(readFileContents(outside / "hello-a" / "data" / "kept"), "outside");
  try {
    InstanceStore reopened(dataRoot());
    ADD_FAILURE() << "the link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), apps().string() + " is a symbolic link, not a folder");
  }
  EXPECT_EQ(readFileContents(outside / "hello-a" / "data" / "kept"), "outside");
}

// Something made in the instance folder while its removal runs, after the
// folder was listed (a file a container or a user writes there), stays, and
// so does the instance file: the instance is still found, the failure names
// the newcomer, and a second removal takes the rest.
TEST_F(InstanceStoreTest, AnEntryMadeDuringTheRemovalKeepsTheInstanceFile) {
  InstanceStore store(dataRoot());
  const fs::path folder = apps() / "hello-a";
  await(store.save(realisticOverride("a"), folder.string()));
  writeText(folder / "data/www/index.html", "page");
  {
    // The removal lists data/ after the folder itself.
    const testing::FolderOpenHook hook(folder / "data", [&] { writeText(folder / "late.txt", "new"); });
    if (!hook.active()) GTEST_SKIP() << "cannot watch opens here (fanotify needs CAP_SYS_ADMIN)";
    try {
      await(store.deleteDirectory(folder.string(), true));
      ADD_FAILURE() << "the removal succeeded";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find((folder / "late.txt").string()), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(fs::exists(folder / "mirn-compose.yml"));
  EXPECT_TRUE(fs::exists(folder / "late.txt"));
  EXPECT_FALSE(fs::exists(folder / "data"));
  const auto loaded = await(store.loadAll()).instances;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].metadata.id, "a");

  await(store.deleteDirectory(folder.string(), true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// What an instance folder's removal cannot take (a disk the user mounted
// into its data, a file locked with chattr +i) stays with the folders above
// it and the instance file, so the instance is still found; all else goes,
// the failure names what stayed, and once the cause is gone a second
// removal takes the rest.
TEST_F(InstanceStoreTest, AFolderThatCannotGoWholeKeepsItsInstanceFile) {
  struct Row {
    const char* name;
    // Puts what cannot go at `blocked`; false when this machine cannot.
    std::function<bool(const fs::path& blocked)> hold;
    std::function<void(const fs::path& blocked)> release;
  };
  const fs::path disk = root_ / "disk";
  writeText(disk / "photo.jpg", "the user's");
  std::optional<testing::BindMount> mount;
  const Row rows[] = {
      {"a mount point",
       [&](const fs::path& blocked) {
         fs::create_directories(blocked);
         mount.emplace(disk, blocked);
         return mount->mounted();
       },
       [&](const fs::path&) { mount.reset(); }},
      {"an immutable file",
       [](const fs::path& blocked) {
         writeText(blocked, "locked");
         return testing::setImmutable(blocked, true);
       },
       [](const fs::path& blocked) { testing::setImmutable(blocked, false); }},
  };
  InstanceStore store(dataRoot());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = apps() / "hello-a";
    await(store.save(realisticOverride("a"), folder.string()));
    writeText(folder / "data/www/index.html", "page");
    writeText(folder / "data/logs/today.log", "lines");
    const fs::path blocked = folder / "data/www/blocked";
    if (!row.hold(blocked)) {
      row.release(blocked);
      GTEST_SKIP() << "cannot make " << row.name << " here";
    }

    try {
      await(store.deleteDirectory(folder.string(), true));
      ADD_FAILURE() << "the removal succeeded";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(blocked.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFileContents(disk / "photo.jpg"), "the user's");
    EXPECT_TRUE(fs::exists(folder / "mirn-compose.yml"));
    EXPECT_FALSE(fs::exists(folder / "data/www/index.html"));
    EXPECT_FALSE(fs::exists(folder / "data/logs"));
    const auto loaded = await(store.loadAll()).instances;
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].metadata.id, "a");

    row.release(blocked);
    await(store.deleteDirectory(folder.string(), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(readFileContents(disk / "photo.jpg"), "the user's");
  }
}

// An instance folder's data may take long to remove: the store serves the
// other instances meanwhile.
TEST_F(InstanceStoreTest, OtherInstancesAreServedWhileAFolderOfMuchDataGoes) {
  InstanceStore store(dataRoot());
  const fs::path removed = apps() / "hello-a";
  await(store.save(realisticOverride("a"), removed.string()));
  testing::makeEmptyFileTree(removed / "data", 100, 1000);
  const auto subfolders = [&removed] {
    struct stat info {};
    return ::stat((removed / "data").c_str(), &info) == 0 ? info.st_nlink - 2 : 0;
  };

  asio::thread_pool callers(1);
  auto removal = asio::co_spawn(callers, store.deleteDirectory(removed.string(), true), asio::use_future);
  while (subfolders() == 100) std::this_thread::yield();
  await(store.save(realisticOverride("b"), (apps() / "hello-b").string()));
  EXPECT_GT(subfolders(), 0u) << "the save waited for the removal";
  removal.get();
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(apps() / "hello-b" / "mirn-compose.yml"));
}

}  // namespace
}  // namespace mirn
