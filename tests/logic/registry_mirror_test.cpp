/*
 * Tests the registry mirror map, the JSON store it is kept in and the rewriting of image
 * references to a mirror. XDG_CONFIG_HOME points into a temporary folder during these tests, so
 * the user's own settings stay untouched. The tests write or read the store's file directly to
 * check what the static RegistryMirror calls leave on disk and how they take content they did not
 * write.
 */
#include "logic/registry_mirror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/defaults_store.h"
#include "scoped_environment.h"
#include "test_folder.h"

namespace mirn {
namespace {

using testing::ScopedEnvironment;
using testing::TestFolder;

class RegistryMirrorTest : public ::testing::Test {
 protected:
  std::filesystem::path suiteFile() const { return folder_ / "software.quorvantic.Mirn.shared.json"; }
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next RegistryMirror call reads it.
  void writeSuite(const std::string& text) const { std::ofstream(suiteFile()) << text; }
  Json suite() const {
    std::ifstream file(suiteFile());
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
  }

  // The order of these two members matters: the variable's value comes from the folder's path, so
  // the folder must be built first. Destruction runs the other way, restoring the variable before
  // the folder is removed.
  TestFolder folder_;
  ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_.path().string()};
};

TEST_F(RegistryMirrorTest, EmptyWithoutAnEntry) { EXPECT_TRUE(RegistryMirror::all().empty()); }

TEST_F(RegistryMirrorTest, SetAndRemoveKeepTheMapUnderItsKey) {
  // An unrelated key in the same file has to survive every set and remove below.
  writeSuite(R"({"other":true})");
  RegistryMirror::set("registry.example.com", "http://mirror:5000/");
  RegistryMirror::set("ghcr.io", "https://ghcr-mirror");
  RegistryMirror::set("ghcr.io", "ghcr-mirror-2");
  EXPECT_EQ(RegistryMirror::all(), (std::map<std::string, std::string>{{"ghcr.io", "ghcr-mirror-2"},
                                                                        {"registry.example.com", "http://mirror:5000/"}}));
  RegistryMirror::remove("not-there");
  EXPECT_EQ(RegistryMirror::all().size(), 2u);
  RegistryMirror::remove("ghcr.io");
  RegistryMirror::remove("registry.example.com");
  EXPECT_TRUE(RegistryMirror::all().empty());
  // Removing the last mirror also removes the registryMirrors key; an empty map left behind would
  // make this comparison fail.
  EXPECT_EQ(suite(), Json::parse(R"({"other":true})"));
}

TEST_F(RegistryMirrorTest, MalformedStoreReadsAsEmptyAndIsReplacedBySet) {
  // One value of the wrong type spoils the whole map: with "c":1 present, the valid entry for "a"
  // is not returned either, and the next set does not carry it over.
  for (const char* stored : {R"({"registryMirrors":["a"]})", R"({"registryMirrors":{"a":"b","c":1}})",
                                    R"({"registryMirrors":"text"})", "not json", "[1,2]"}) {
    SCOPED_TRACE(stored);
    writeSuite(stored);
    EXPECT_TRUE(RegistryMirror::all().empty());
    RegistryMirror::set("docker.io", "mirror");
    EXPECT_EQ(RegistryMirror::all(), (std::map<std::string, std::string>{{"docker.io", "mirror"}}));
  }
}

TEST_F(RegistryMirrorTest, ChangesMadeElsewhereAreSeenAtOnce) {
  RegistryMirror::set("docker.io", "first");
  // Rewrites the file behind the class's back; a map cached by the set above would still answer
  // "first".
  writeSuite(R"({"registryMirrors":{"docker.io":"second"}})");
  EXPECT_EQ(RegistryMirror::all().at("docker.io"), "second");
}

TEST(RegistryMirror, AChangeThatCannotBeStoredFailsWithTheCause) {
  const TestFolder folder;
  // A plain file stands where a parent folder is needed, so creating the config folder fails with
  // "Not a directory" whatever rights the test runs with.
  std::ofstream(folder / "file") << "in the way";
  const ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "file" / "config").string());
  try {
    RegistryMirror::set("docker.io", "http://mirror:5000");
    ADD_FAILURE() << "the change was reported as stored";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Cannot store registry mirrors: ")) << error.what();
    EXPECT_NE(std::string(error.what()).find("Not a directory"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(RegistryMirror::all().empty());
}

TEST(DefaultsStore, CreatesTheConfigFolder) {
  const TestFolder folder;
  // Neither "new" nor "config" exists yet. Reading a value must cope with that, and setValue has
  // to create both levels.
  const ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "new/config").string());
  const DefaultsStore store("suite");
  EXPECT_FALSE(store.value("key"));
  store.setValue("key", 3);
  EXPECT_EQ(store.value("key"), Json(3));
  EXPECT_EQ(store.path(), folder / "new/config/suite.json");
  store.removeValue("key");
  EXPECT_FALSE(store.value("key"));
}

}  // namespace
}  // namespace mirn

namespace mirn {
namespace {

TEST_F(RegistryMirrorTest, RewritePointsAtTheMirror) {
  // With no mirror set the reference comes back exactly as given, without library/ or :latest.
  EXPECT_EQ(RegistryMirror::rewrite("nginx"), (MirrorRewrite{"nginx", false}));

  RegistryMirror::set("registry.example.com", "http://mirror.local:5000/");
  RegistryMirror::set("localhost:5000", "https://secure.local");
  RegistryMirror::set("docker.io", "hub-mirror.local//");
  struct Case {
    std::string reference;
    MirrorRewrite rewritten;
  };
  const Case cases[] = {
      {"registry.example.com/team/app:1.2", {"mirror.local:5000/team/app:1.2", true}},
      {"registry.example.com/team/app", {"mirror.local:5000/team/app:latest", true}},
      {"localhost:5000/team/app", {"secure.local/team/app:latest", false}},
      {"app:1.2", {"hub-mirror.local//library/app:1.2", false}},
      {"team/app:1.2", {"hub-mirror.local//team/app:1.2", false}},
      {"ghcr.io/owner/app:3", {"ghcr.io/owner/app:3", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(RegistryMirror::rewrite(c.reference), c.rewritten);
  }
}

}  // namespace
}  // namespace mirn
