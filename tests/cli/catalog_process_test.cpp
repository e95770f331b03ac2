/*
 * Runs `mirn catalog` against a fake engine that offers three templates, and compares the printed
 * text and exit status. The engine gives the same ListApps answer whatever the arguments, so
 * filtering, searching and lookup by id are seen to happen in the tool. Two tests take the engine
 * away to tell a missing socket file from one that nobody listens on.
 */
#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

namespace catalog_v1 = wire::catalog_v1;

class CatalogCommands : public MirnProcess {
 public:
  // The single scripted answer serves all runs of the tool within a test.
  CatalogCommands() {
    catalog_v1::ListAppsResponse apps;
    const auto add = [&](const std::string& id, const std::string& name, const std::string& category,
                         const std::string& description) {
      auto* manifest = apps.add_apps();
      manifest->set_id(id);
      manifest->set_name(name);
      manifest->set_tagline(name + " tagline");
      manifest->set_description(description);
      manifest->set_category(category);
      manifest->set_latest_version("1.0");
    };
    // The templates are deliberately not in alphabetical order, so the expected tables show that
    // the engine's order is kept.
    add("jellyfin", "Jellyfin", "Media", "Stream your films");
    add("whoami", "Whoami", "Utilities", "Answers with the request");
    add("navidrome", "Navidrome", "Media", "Music server");
    engine_->script("ListApps", {Answer{.messages = {message(apps)}}});
  }
};

// Each column but the last is as wide as its longest entry plus four blanks: "navidrome" has 9
// characters, so the ID column takes 13.
const std::string kAllTable =
    "ID           NAME         CATEGORY     TAGLINE\n"
    "jellyfin     Jellyfin     Media        Jellyfin tagline\n"
    "whoami       Whoami       Utilities    Whoami tagline\n"
    "navidrome    Navidrome    Media        Navidrome tagline\n";

TEST_F(CatalogCommands, ListIsTheDefaultAndFiltersByExactCategory) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"catalog"}, {"catalog", "list"}}) {
    const auto result = mirn(arguments);
    EXPECT_EQ(result.out, kAllTable);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  auto result = mirn({"catalog", "ls", "--category", "Media", "-q"});
  EXPECT_EQ(result.out, "jellyfin\nnavidrome\n");
  // A valid category without templates is not an error, unlike the unknown one further down.
  result = mirn({"catalog", "list", "--category", "Databases"});
  EXPECT_EQ(result.out, "No templates found.\n");
  result = mirn({"-o", "json", "catalog", "list", "-q", "--category", "Utilities"});
  EXPECT_EQ(result.out, "whoami\n");

  // Categories are compared with their case, so "media" is unknown and ends with a usage error
  // instead of an empty list.
  result = mirn({"catalog", "list", "--category", "media"});
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: Unknown category 'media'. Valid categories: Documents, Media, Development, Networking, Utilities, "
            "Databases, Monitoring\nUsage: mirn catalog list [OPTIONS]\n");
}

TEST_F(CatalogCommands, ASocketFileWithoutListenerFailsAfterTheConnectionLimit) {
  // The fake engine must be gone and its path free before a socket file without a listener can be
  // made in the same place.
  engine_.reset();
  std::filesystem::remove(root_ + "/engine.sock");
  makeSocketFileWithoutListener(root_ + "/engine.sock");
  // Without the tool's own 3 s limit the call would wait for good. The bound
  // only catches that: it stands ten times above the tool's run beside two
  // busy loops a core on two cores (3.2 s alone, 3.8 s so loaded; 13 s
  // beside 24 loops a core).
  const auto result = runProgram({"timeout", "60", MIRN_BINARY, "catalog", "list"}, environment());
  // `timeout` exits with 124 when it had to end the program itself, which tells a hang from the
  // tool's own failure with status 1.
  EXPECT_NE(result.status, 124) << "the tool waited for good";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Could not connect to Mirn. Is the engine running? Start it with mirn-launch.\n");
}

TEST_F(CatalogCommands, SearchIgnoresCaseAndAnEmptyQueryKeepsAll) {
  // The word "music" occurs only in Navidrome's description, so this covers both the search in
  // descriptions and the disregard of case.
  auto result = mirn({"catalog", "search", "MUSIC", "-q"});
  EXPECT_EQ(result.out, "navidrome\n");
  result = mirn({"catalog", "search", ""});
  EXPECT_EQ(result.out, kAllTable);
  result = mirn({"-o", "json", "catalog", "search", "whoami"});
  EXPECT_EQ(result.out,
            "[\n  {\n    \"category\": \"Utilities\",\n    \"id\": \"whoami\",\n    \"name\": \"Whoami\",\n"
            "    \"tagline\": \"Whoami tagline\",\n    \"version\": \"1.0\"\n  }\n]\n");
}

TEST_F(CatalogCommands, InfoMatchesTheIdExactly) {
  auto result = mirn({"catalog", "info", "whoami"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The 25 characters are "Whoami" and its line break (7), the tagline with its own (15), an empty
  // line (1) and "ID" (2); the rest of the output is left unchecked.
  EXPECT_EQ(result.out.substr(0, 25), "Whoami\nWhoami tagline\n\nID");
  result = mirn({"catalog", "info", "Whoami"});
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.err,
            "Error: Template 'Whoami' not found. Run 'mirn catalog' to see available templates.\n"
            "Usage: mirn catalog info [OPTIONS] template-id\n");
}

TEST_F(CatalogCommands, AMissingEngineWinsOverABadCategoryAndTheSocketOptionIsIgnored) {
  // A second engine listens on another path. The tool must still list the first engine's templates
  // and never call this one.
  const wire::testing::ShortTempDir otherFolder;
  FakeEngine other(otherFolder.path());
  auto result = mirn({"--socket", other.socketPath(), "catalog", "list", "-q"});
  EXPECT_EQ(result.out, "jellyfin\nwhoami\nnavidrome\n");
  EXPECT_EQ(other.callCount("ListApps"), 0u);

  engine_.reset();
  std::filesystem::remove(root_ + "/engine.sock");
  // Both the engine and the category are wrong here. Status 1 instead of 64 shows that the socket
  // is looked for before the category is checked.
  result = mirn({"--socket", other.socketPath(), "catalog", "list", "--category", "nope"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Engine socket not available at " + root_ + "/engine.sock\n");
}

}  // namespace
}  // namespace mirn::cli::testing
