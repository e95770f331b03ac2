// An own folder: reached through links itself, but nothing below it is: a
// link at any part fails every operation naming that part, and what the link
// leads to is never made, written, renamed or removed.
#include "platform/own_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "logic/test_folder.h"
#include "platform/file_contents.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

// The names below `folder`, each with its bytes (files) or "" (the rest).
std::map<std::string, std::string> treeOf(const fs::path& folder) {
  // A sorted map, so comparing two trees does not depend on the order in which the file system
  // lists entries.
  std::map<std::string, std::string> tree;
  // The iterator does not descend into linked folders by default, so a link appears as a single
  // entry.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_regular_file looks through a link, hence the extra is_symlink test: without it the bytes
    // of a link's target would be recorded as the link's own.
    tree[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() && !entry.is_symlink() ? readFileContents(entry.path()) : "";
  }
  return tree;
}

// Builds root/apps as a link to a sibling folder that holds web/state.json, so
// "apps/web/state.json" names a real file if the link is followed. Members initialise in
// declaration order: the paths need base, and the lambda needs both paths, so folder must stay
// last.
struct LinkedRoot {
  testing::TestFolder base;
  fs::path outside = base.path() / "outside";
  fs::path root = base.path() / "root";
  OwnFolder folder = [this] {
    fs::create_directories(outside / "web");
    std::ofstream(outside / "web" / "state.json") << "outside";
    fs::create_directories(root);
    fs::create_directory_symlink(outside, root / "apps");
    return OwnFolder::resolve(root);
  }();
};

// Each row goes through "apps" to something beyond it. The targets mostly exist, so an operation
// that followed the link would succeed or change the outside tree instead of failing for another
// reason.
TEST(OwnFolderTest, ALinkAboveTheLastPartFailsEveryOperationNamingItAndTouchesNothingOutside) {
  const struct {
    const char* what;
    std::function<void(const OwnFolder&)> operation;
  } rows[] = {
      {"folder made", [](const OwnFolder& folder) { folder.folder("apps/web/data", true); }},
      {"folder opened", [](const OwnFolder& folder) { folder.folder("apps/web", false); }},
      {"file made", [](const OwnFolder& folder) { folder.openFile("apps/web/new", O_WRONLY | O_CREAT); }},
      {"file emptied", [](const OwnFolder& folder) { folder.openFile("apps/web/state.json", O_WRONLY | O_TRUNC); }},
      {"file read", [](const OwnFolder& folder) { folder.readFile("apps/web/state.json", 100); }},
      {"file read if there", [](const OwnFolder& folder) { folder.readFileIfPresent("apps/web/state.json", 100); }},
      {"file written", [](const OwnFolder& folder) { folder.writeFile("apps/web/state.json", "inside"); }},
      {"renamed from", [](const OwnFolder& folder) { folder.rename("apps/web", "moved"); }},
      {"renamed to", [](const OwnFolder& folder) {
         // The source is made first, so that the link on the destination side is what makes the
         // rename fail.
         folder.folder("mine", true);
         folder.rename("mine", "apps/mine");
       }},
      {"looked at", [](const OwnFolder& folder) { folder.status("apps/web"); }},
      {"listed", [](const OwnFolder& folder) { folder.names("apps/web"); }},
      {"file removed", [](const OwnFolder& folder) { folder.removeFile("apps/web/state.json"); }},
      {"tree removed", [](const OwnFolder& folder) { folder.removeTree("apps/web"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh for each row, since some operations leave things behind, such as the "mine" folder.
    LinkedRoot linked;
    const auto before = treeOf(linked.outside);
    try {
      row.operation(linked.folder);
      // Records the failure without leaving the loop, so the outside tree is still compared below.
      ADD_FAILURE() << "the link was followed";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
      // The message names the part that is the link, not the whole path asked for. The expected
      // path is canonical because resolve follows links above the root, and the temporary folder
      // may itself lie below one.
      EXPECT_EQ(std::string(error.what()), (fs::canonical(linked.root) / "apps").string() +
                                               " is a symbolic link, not a folder");
    }
    EXPECT_EQ(treeOf(linked.outside), before);
  }
}

// Here the link is the final part. Opening and reading refuse it, status describes it, and
// removing or writing acts on the link's own entry; the single comparison at the end covers the
// effect of all of them on the outside tree.
TEST(OwnFolderTest, ALinkAtTheLastPartIsRefusedOrReplacedNeverFollowed) {
  LinkedRoot linked;
  const OwnFolder& folder = linked.folder;
  const auto before = treeOf(linked.outside);
  const std::string link = (fs::canonical(linked.root) / "apps").string();
  try {
    // With O_TRUNC and O_CREAT a followed link would change its target, so a refusal must come
    // before the open takes effect.
    folder.openFile("apps", O_WRONLY | O_CREAT | O_TRUNC);
    ADD_FAILURE() << "the link was opened";
  } catch (const NotRegularFileError& error) {
    EXPECT_EQ(std::string(error.what()), link + " is a symbolic link, not a regular file");
  }
  EXPECT_THROW(folder.readFile("apps", 100), NotRegularFileError);
  // The link's own type is reported, as lstat does; following it would report a folder.
  EXPECT_TRUE(S_ISLNK(folder.status("apps")->st_mode));
  // A removal takes the link itself away.
  folder.removeTree("apps");
  EXPECT_FALSE(folder.status("apps"));
  // Put back so that removeFile meets a link too, and not the gap removeTree left.
  fs::create_directory_symlink(linked.outside, linked.root / "apps");
  folder.removeFile("apps");
  EXPECT_FALSE(folder.status("apps"));
  // A write puts a file in the link's place.
  fs::create_directory_symlink(linked.outside / "web" / "state.json", linked.root / "state.json");
  // Reading it back proves the replacement as well, since readFile refuses a link, as shown above.
  folder.writeFile("state.json", "inside");
  EXPECT_EQ(folder.readFile("state.json", 100), "inside");
  EXPECT_EQ(treeOf(linked.outside), before);
}

// A plain open of a FIFO blocks until the other end is opened: a reader waits for a writer and a
// writer for a reader. No peer exists here, so an implementation that waits would hang this test
// rather than fail it.
TEST(OwnFolderTest, AFifoIsRefusedWithoutWaitingForAPeer) {
  testing::TestFolder base;
  const OwnFolder folder = OwnFolder::resolve(base.path());
  ASSERT_EQ(::mkfifo((base.path() / "log").c_str(), 0600), 0);
  for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    try {
      folder.openFile("log", flags);
      ADD_FAILURE() << "the FIFO was opened";
    } catch (const NotRegularFileError& error) {
      EXPECT_EQ(std::string(error.what()), folder.pathOf("log").string() + " is a FIFO, not a regular file");
    }
  }
}

TEST(OwnFolderTest, TheFolderItselfIsResolvedOnceThroughItsLinks) {
  testing::TestFolder base;
  fs::create_directories(base.path() / "real");
  fs::create_directory_symlink(base.path() / "real", base.path() / "home");
  // "Mirn" does not exist yet, so resolve has to make it: canonical in the next check throws for a
  // missing path.
  const OwnFolder folder = OwnFolder::resolve(base.path() / "home" / "Mirn");
  EXPECT_EQ(folder.path(), fs::canonical(base.path() / "real" / "Mirn"));
  const OwnFolder apps = folder.folder("apps/web", true);
  EXPECT_EQ(apps.path(), folder.path() / "apps" / "web");
  // Written through the inner folder and read through the outer one, which shows that both reach
  // the same place on disk.
  apps.writeFile("mirn-compose.yml", "services: {}\n");
  EXPECT_EQ(folder.readFile("apps/web/mirn-compose.yml", 100), "services: {}\n");
  folder.rename("apps/web", "apps/web-2");
  EXPECT_EQ(folder.names("apps"), std::vector<std::string>{"web-2"});
  // The value keeps the folder it opened, whatever replaces the link.
  fs::remove(base.path() / "home");
  EXPECT_TRUE(folder.status("apps/web-2"));
  // Worked out from the path alone: rootfs.ext4 was never created.
  EXPECT_EQ(folder.partsOf(folder.path() / "apps" / "web-2" / "rootfs.ext4"),
            (std::vector<std::string>{"apps", "web-2", "rootfs.ext4"}));
  // The same folder spelled through the former link yields no parts, because paths are matched
  // against the resolved one.
  EXPECT_FALSE(folder.partsOf(base.path() / "home" / "Mirn" / "apps"));
  // A missing part anywhere along the way gives an empty result here, not an exception, and
  // removing a missing tree does nothing.
  EXPECT_FALSE(folder.readFileIfPresent("apps/missing/file", 100));
  EXPECT_FALSE(folder.folderIfPresent("apps/missing"));
  EXPECT_FALSE(folder.openFileIfPresent("missing/file", O_RDONLY));
  folder.removeTree("apps/missing/deeper");
  // Climbing out with ".." is refused, also in the middle of a path, and so is an absolute path.
  // The flag asks for missing folders to be made, so an accepted path could create something
  // outside.
  for (const char* leaving : {"../outside", "/etc", "apps/../../outside"}) {
    EXPECT_THROW(folder.folder(leaving, true), std::system_error) << leaving;
  }
}

}  // namespace
}  // namespace mirn
