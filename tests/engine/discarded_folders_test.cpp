// The folder of discarded entries and a work folder beside it, on a real
// folder: what is put at the folder above them or in their places leads the
// moves and the removal nowhere outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/discarded_folders.h"
#include "log_capture.h"
#include "logic/test_folder.h"
#include "migration_test_support.h"
#include "platform/file_contents.h"
#include "platform/logger.h"
#include "platform/own_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

using testing::layoutOf;
using testing::writeText;

// Every row: the store's folder `store` holds a stale unpack in ingest/ and
// an entry an earlier start discarded; a canary folder outside holds folders
// of the same names, which nothing may change.
TEST(DiscardedFoldersTest, NothingOutsideIsMovedOrRemovedWhateverIsPutInTheWay) {
  struct Row {
    const char* name;
    // Done before the folders are opened, and between the opening (with the
    // claim of ingest/) and the start of the removal.
    std::function<void(const fs::path& store, const fs::path& outside)> beforeOpening;
    std::function<void(const fs::path& store, const fs::path& outside)> beforeRemoval;
  };
  // The store's folder moved to `<store>.moved` and a link to `outside` put
  // in its place.
  const auto swapStore = [](const fs::path& store, const fs::path& outside) {
    fs::rename(store, fs::path(store.string() + ".moved"));
    fs::create_directory_symlink(outside, store);
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Row rows[] = {
      {"the store's folder swapped for a link before the opening", swapStore, nothing},
      {"the store's folder swapped for a link before the removal", nothing, swapStore},
      {"discarded/ a link to the outside folder",
       [](const fs::path& store, const fs::path& outside) {
         fs::rename(store / "discarded", store / "earlier");
         fs::create_directory_symlink(outside / "discarded", store / "discarded");
       },
       nothing},
      {"ingest/ a link to the outside folder",
       [](const fs::path& store, const fs::path& outside) {
         fs::remove_all(store / "ingest");
         fs::create_directory_symlink(outside / "ingest", store / "ingest");
       },
       nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::TestFolder base;
    const fs::path store = base / "snapshots";
    const fs::path outside = base / "outside";
    for (const fs::path& folder : {store, outside}) {
      writeText(folder / "ingest" / "unpack" / "tree" / "file", "stale");
      writeText(folder / "discarded" / "earlier" / "file", "discarded");
    }
    writeText(outside / "keep", "the user's");
    const std::set<std::string> canary = layoutOf(outside);

    // Held open from here on, as the store holds its folder.
    const OwnFolder held = OwnFolder::resolve(store);

    const testing::LogCapture logged;
    row.beforeOpening(store, outside);
    auto folders = std::make_unique<DiscardedFolders>(held, "discarded", Logger("test", "DiscardedFolders"));
    folders->claimWorkFolder("ingest");
    row.beforeRemoval(store, outside);
    folders->startRemoval();
    // Every row leaves something of the store's to remove.
    EXPECT_TRUE(logged.waitFor(" discarded entries in ")) << logged.contents();
    folders.reset();

    EXPECT_EQ(layoutOf(outside), canary);
    EXPECT_EQ(readFileContents(outside / "keep"), "the user's");
    // The store's own went, wherever its folder is now.
    EXPECT_EQ(held.names("ingest"), std::vector<std::string>{});
    EXPECT_EQ(held.names("discarded"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mirn
