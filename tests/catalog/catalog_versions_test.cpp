/*
 * Pins down how compose file names turn into versions and which file of a folder counts as the
 * latest. Single names are compared with their keys and printed versions, while small folders of
 * compose files go through findLatestComposeFile, which must either pick the expected file or
 * throw a CatalogError. A lone candidate and several candidates follow different rules, so rows
 * that look alike can expect opposite results.
 */
#include "catalog/catalog_versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/catalog_files.h"
#include "logic/test_folder.h"

namespace mirn {
namespace {

TEST(CatalogVersions, KeysFromFileNames) {
  struct Case {
    std::string baseName;
    std::optional<VersionKey> key;
  };
  // At most one leading v is dropped, up to three parts count and missing parts are 0. A part that
  // is no number is skipped: "v1.2-rc1" loses "2-rc1" and gives 1.0.0, and "v+3..4" skips the
  // empty part to give 3.4.0.
  const Case cases[] = {
      {"v1", VersionKey{1, 0, 0}},
      {"v2.0", VersionKey{2, 0, 0}},
      {"v2.0.0", VersionKey{2, 0, 0}},
      {"2.0", VersionKey{2, 0, 0}},
      {"v1.2-rc1", VersionKey{1, 0, 0}},
      {"v-1", VersionKey{-1, 0, 0}},
      {"v+3..4", VersionKey{3, 4, 0}},
      {"vv1", std::nullopt},
      {"latest", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"v", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(versionKey(c.baseName), c.key) << c.baseName;
  EXPECT_EQ(versionString("v1.2"), "1.2");
  EXPECT_EQ(versionString("vv1"), "v1");
  EXPECT_EQ(versionString("2.0"), "2.0");
}

TEST(CatalogVersions, PicksTheLatestComposeFile) {
  struct Case {
    std::vector<std::string> files;
    std::string latest, version;
  };
  // Parts compare as numbers, so 1.10 beats 1.9 although text order says otherwise. A lone
  // latest.yaml is accepted without a key; beside v1.yaml the same name is an error in
  // LookupFailures.
  const Case cases[] = {
      {{"v1.9.yaml", "v1.10.yaml"}, "v1.10.yaml", "1.10"},
      {{"v2.yml", "v10.yaml"}, "v10.yaml", "10"},
      {{"latest.yaml"}, "latest.yaml", "latest"},
      {{"v1.yaml", "v0.9.yaml", "notes.txt", "V9.YAML", ".v9.yaml"}, "v1.yaml", "1"},
      {{"v-1.yaml", "v0.yaml"}, "v0.yaml", "0"},
  };
  for (const Case& c : cases) {
    const testing::TestFolder folder;
    std::map<std::string, std::string> files;
    for (const std::string& name : c.files) files[name] = testing::kMinimalCompose;
    testing::writeFiles(folder.path(), files);
    const LatestComposeFile latest = findLatestComposeFile(folder.path(), "app");
    EXPECT_EQ(latest.path.filename(), c.latest) << c.latest;
    EXPECT_EQ(latest.version, c.version) << c.latest;
  }
}

TEST(CatalogVersions, LookupFailures) {
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  const std::string invalid = "'. Expected format: vX.Y.Z.yaml, vX.Y.yaml, or vX.yaml";
  const Case cases[] = {
      {{"latest.yaml", "v1.yaml"}, "Invalid version filename 'latest" + invalid},
      {{"v1.2.3.4.yaml", "v1.yaml"}, "Invalid version filename 'v1.2.3.4" + invalid},
      {{"V1.YAML", "notes.txt"}, "No mirn-compose files found for app 'app'."},
      {{}, "No mirn-compose files found for app 'app'."},
  };
  for (const Case& c : cases) {
    const testing::TestFolder folder;
    std::map<std::string, std::string> files;
    for (const std::string& name : c.files) files[name] = testing::kMinimalCompose;
    testing::writeFiles(folder.path(), files);
    try {
      findLatestComposeFile(folder.path(), "app");
      // Reached only when the lookup returns, so a call that stops throwing cannot pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const CatalogError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  try {
    findLatestComposeFile("/nonexistent/mirn-compose", "gone");
    ADD_FAILURE();
  } catch (const CatalogError& error) {
    EXPECT_EQ(error.kind(), CatalogError::Kind::composeNotFound);
  }
}

}  // namespace
}  // namespace mirn
