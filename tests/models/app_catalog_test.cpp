/*
 * Tests searching and looking up manifests in one small constant catalog. The expected lists
 * depend on the catalog's order and on its exact names and descriptions, so a changed or added
 * entry can alter several results at once.
 */
#include "models/app_catalog.h"

#include <gtest/gtest.h>

namespace mirn {
namespace {

// Tagline and tags are the same for every entry, so a search that looked at them would return the
// whole catalog.
AppManifest manifest(std::string id, std::string name, std::string description, std::string version = "1.0.0",
                     AppCategory category = AppCategory::utilities) {
  AppManifest result;
  result.id = std::move(id);
  result.name = std::move(name);
  result.description = std::move(description);
  result.version = std::move(version);
  result.category = category;
  result.tagline = "tagline-only";
  result.tags = {"tagged"};
  return result;
}

// The id pg appears twice on purpose, with the older version first.
const AppCatalog kCatalog{{
    manifest("notes", "Notes", "Write things down"),
    manifest("pg", "Postgres", "A relational database server", "1.0.0", AppCategory::databases),
    manifest("istanbul", "\u0130stanbul Maps", "City maps"),
    manifest("blank", "Spaced Out", "Name has a blank"),
    manifest("pg", "Postgres", "Newer", "2.0.0", AppCategory::databases),
}};

// Adds the version because the id alone cannot tell the two pg entries apart.
std::vector<std::string> idsOf(const std::vector<AppManifest>& manifests) {
  std::vector<std::string> ids;
  for (const auto& m : manifests) ids.push_back(m.id + "@" + m.version);
  return ids;
}

TEST(AppCatalog, Search) {
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {"notes@1.0.0", "pg@1.0.0", "istanbul@1.0.0", "blank@1.0.0", "pg@2.0.0"}},
      {" ", {"notes@1.0.0", "pg@1.0.0", "istanbul@1.0.0", "blank@1.0.0"}},
      {"NOTE", {"notes@1.0.0"}},
      {"tagline-only", {}},
      {"tagged", {}},
      {"notes", {"notes@1.0.0"}},
      {"relational", {"pg@1.0.0"}},
      {"\u0130stanbul", {"istanbul@1.0.0"}},
      {"i\u0307stanbul", {"istanbul@1.0.0"}},
      {"istanbul", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(kCatalog.search(c.query)), c.expected) << "query '" << c.query << "'";
}

TEST(AppCatalog, LookupsKeepCatalogOrderAndTheFirstMatchWins) {
  // Without a version the first entry wins, not the newest. An unknown version gives no result
  // instead of falling back to another one, and ids are case-sensitive.
  EXPECT_EQ(kCatalog.manifestWithId("pg")->version, "1.0.0");
  EXPECT_EQ(kCatalog.manifestWithId("pg", "2.0.0")->description, "Newer");
  EXPECT_EQ(kCatalog.manifestWithId("pg", "3.0.0"), std::nullopt);
  EXPECT_EQ(kCatalog.manifestWithId("PG"), std::nullopt);
  EXPECT_EQ(idsOf(kCatalog.manifestsIn(AppCategory::databases)), (std::vector<std::string>{"pg@1.0.0", "pg@2.0.0"}));
  EXPECT_TRUE(kCatalog.manifestsIn(AppCategory::media).empty());
}

}  // namespace
}  // namespace mirn
