/*
 * Checks that the order of instances survives as a JSON array of ids in mirn-order.json, and that
 * a saved order is fitted to the instances that exist. Loading tolerates a missing or malformed
 * file by giving an empty list, which reconcile then fills from the existing ids. Opening a store
 * also clears its own leftover temporary files.
 */
#include "engine/instance_order_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "logic/test_folder.h"
#include "platform/file_contents.h"

namespace mirn {
namespace {

using Ids = std::vector<std::string>;

TEST(InstanceOrderStore, LoadsNothingWithoutAFile) {
  const testing::TestFolder root;
  const InstanceOrderStore store(OwnFolder::resolve(root.path()));
  EXPECT_TRUE(store.load().empty());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(store.filePath()));
  EXPECT_EQ(InstanceOrderStore::reconcile(store.load(), {"b", "a", "c"}), (Ids{"a", "b", "c"}));
}

TEST(InstanceOrderStore, SavesACompactArrayAndLoadsItBack) {
  const testing::TestFolder root;
  const InstanceOrderStore store(OwnFolder::resolve(root.path()));
  // An empty order is still written, as "[]".
  store.save({});
  EXPECT_EQ(readFileContents(root / "mirn-order.json"), "[]");
  const Ids ids = {"b", "a", "\u00e9t\u00e9"};
  store.save(ids);
  EXPECT_EQ(readFileContents(root / "mirn-order.json"), "[\"b\",\"a\",\"\u00e9t\u00e9\"]");
  EXPECT_EQ(store.load(), ids);
}

TEST(InstanceOrderStore, OpeningRemovesTheTemporaryFilesOfInterruptedSaves) {
  const testing::TestFolder root;
  const InstanceOrderStore first(OwnFolder::resolve(root.path()));
  first.save({"a"});
  // Only the first name goes on reopening: the second has a shorter suffix, and the third belongs
  // to another file.
  for (const char* name : {".mirn-order.json.tmp-Ab12Cd", ".mirn-order.json.tmp-x", ".mirn-compose.yml.tmp-Ab12Cd"}) {
    std::ofstream(root / name) << "[\"b\"";
  }
  const InstanceOrderStore reopened(OwnFolder::resolve(root.path()));
  EXPECT_FALSE(std::filesystem::exists(root / ".mirn-order.json.tmp-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(root / ".mirn-order.json.tmp-x"));
  EXPECT_TRUE(std::filesystem::exists(root / ".mirn-compose.yml.tmp-Ab12Cd"));
  EXPECT_EQ(reopened.load(), Ids{"a"});
}

// The data root put aside and a link to another folder put in its place:
// the store keeps reading and writing the order in the folder it opened.
TEST(InstanceOrderStore, ALinkInPlaceOfTheDataRootLeadsNoSaveElsewhere) {
  const testing::TestFolder base;
  const std::filesystem::path root = base / "root";
  const std::filesystem::path outside = base / "outside";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  const InstanceOrderStore store(OwnFolder::resolve(root));
  store.save({"a"});
  // The swap comes after the store has opened its folder; a path looked up anew would now lead to
  // `outside`.
  std::filesystem::rename(root, base / "kept");
  std::filesystem::create_directory_symlink(outside, root);
  store.save({"b", "a"});
  EXPECT_EQ(store.load(), (Ids{"b", "a"}));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(readFileContents(base / "kept" / "mirn-order.json"), "[\"b\",\"a\"]");
}

TEST(InstanceOrderStore, FilesThatAreNotArraysOfTextsLoadAsEmpty) {
  const testing::TestFolder root;
  const InstanceOrderStore store(OwnFolder::resolve(root.path()));
  // One element that is not a text voids the whole array: "a" is not salvaged from the third
  // sample.
  for (const std::string text : {"{\"a\":1}", "42", "[\"a\",1]", "not json", ""}) {
    std::ofstream(root / "mirn-order.json", std::ios::trunc) << text;
    EXPECT_TRUE(store.load().empty()) << text;
  }
}

TEST(InstanceOrderStore, ReconcilesWithTheInstancesThatExist) {
  struct Case {
    Ids persisted;
    std::set<std::string> actual;
    Ids expected;
  };
  // In the first row "x" no longer exists and is dropped, "c" and "a" keep their saved order, and
  // the unsaved "b" and "d" follow in the set's order. A repeated id counts where it first
  // appears. The last row shows that order is by character code, with "B" before "a".
  const Case cases[] = {
      {{"c", "x", "a"}, {"a", "b", "c", "d"}, {"c", "a", "b", "d"}},
      {{"a", "a", "b"}, {"a", "b"}, {"a", "b"}},
      {{"b", "a", "b"}, {"a", "b"}, {"b", "a"}},
      {{"a", "b"}, {}, {}},
      {{}, {"b", "B", "a"}, {"B", "a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InstanceOrderStore::reconcile(c.persisted, c.actual), c.expected);
}

}  // namespace
}  // namespace mirn
