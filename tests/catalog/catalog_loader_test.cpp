/*
 * Exercises catalog loading, the search for the bundle folder and the default catalog, against the
 * fixture catalog and small ones written for each case. Several tests change the files and ask the
 * same loader again, so they also rely on it reading the disk at each call. Faults in a catalog's
 * content or layout are expected as CatalogError with an exact text or prefix, listed files that
 * cannot be read as filesystem_error, and missing optional files as nullopt.
 */
#include "catalog/catalog_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/app_catalog_default.h"
#include "catalog/catalog_bundle.h"
#include "catalog/catalog_files.h"
#include "fixtures/fixture_catalog.h"
#include "logic/test_folder.h"

namespace mirn {
namespace {

using testing::kMinimalCompose;
using testing::kMinimalManifest;
using testing::TestFolder;
using testing::writeFiles;

// The message of the CatalogError that `operation` throws; a failure when it
// throws nothing or something else.
std::string catalogErrorOf(const std::function<void()>& operation) {
  // Exceptions of other types pass through and are reported by gtest as a failure of the test.
  try {
    operation();
  } catch (const CatalogError& error) {
    return error.what();
  }
  // This failure does not end the test, so an empty text is returned for the caller to compare.
  ADD_FAILURE() << "no catalog error";
  return {};
}

std::string manifestText(const std::string& version) { return std::string(kMinimalManifest) + "version: " + version; }

TEST(CatalogLoader, ReadsTheFixtureCatalog) {
  const CatalogLoader loader(testing::fixtureCatalogRoot());
  const std::vector<AppManifest> manifests = loader.loadAllManifests();
  std::map<std::string, std::string> versions;
  // Keyed by id, so the check does not depend on the order of the manifests.
  for (const AppManifest& manifest : manifests) versions[manifest.id] = manifest.version;
  EXPECT_EQ(versions, (std::map<std::string, std::string>{{"hello", "1.0"}, {"pair", "1.10"}}));

  // The manifest of `pair` says 0.9, while the full listing above shows 1.10, the version of its
  // latest compose file. The kept trailing zero shows that versions are text, not numbers.
  EXPECT_EQ(loader.loadManifest("pair").version, "0.9");
  const auto [compose, version] = loader.loadLatestCompose("pair");
  EXPECT_EQ(version, "1.10");
  EXPECT_EQ(compose.services().size(), 2u);

  const CatalogLoader::AppData hello = loader.loadAppData("hello");
  EXPECT_EQ(hello.manifest.name, "Hello");
  EXPECT_EQ(hello.version, "1.0");
  ASSERT_EQ(hello.initFileContents.size(), 1u);
  EXPECT_NE(hello.initFileContents.at("www/index.html").find("Hello from Mirn"), std::string::npos);
  EXPECT_EQ(loader.loadValidateConfig("hello"), (std::map<std::string, std::string>{{"GREETING", "hi"}}));
  // `pair` has no validation settings, which is a normal result and not an error.
  EXPECT_EQ(loader.loadValidateConfig("pair"), std::nullopt);

  const auto icon = loader.loadIconData("hello");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mimeType, "image/svg+xml");
  EXPECT_EQ(loader.loadIconData("pair"), std::nullopt);
}

TEST(CatalogLoader, OnlyVisibleFoldersAreTemplates) {
  const TestFolder root;
  // Neither a plain file nor a dot folder counts as a template, even though the dot folder holds a
  // valid manifest.
  writeFiles(root.path(), {{"README.md", "notes"}, {".hidden/manifest.yaml", kMinimalManifest}});
  const CatalogLoader loader(root.path());
  EXPECT_EQ(catalogErrorOf([&] { loader.loadAllManifests(); }), "No apps found in catalog.");
  writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest}});
  EXPECT_EQ(loader.loadAllManifests().size(), 1u);
  // A visible folder without a manifest fails the whole listing, valid apps included, rather than
  // being skipped.
  writeFiles(root.path(), {{"broken/icon.png", "x"}});
  EXPECT_EQ(catalogErrorOf([&] { loader.loadAllManifests(); }), "Manifest not found for app 'broken'.");
}

TEST(CatalogLoader, ManifestVersionsAndNames) {
  const TestFolder root;
  // The manifest says 0.9 and the compose file is v1.1. The listing reports 1.1, a single manifest
  // keeps 0.9, and loadAppData returns both side by side.
  writeFiles(root.path(), {{"app/manifest.yaml", manifestText("0.9")}, {"app/mirn-compose/v1.1.yaml", kMinimalCompose}});
  const CatalogLoader loader(root.path());
  EXPECT_EQ(loader.loadAllManifests().front().version, "1.1");
  EXPECT_EQ(loader.loadManifest("app").version, "0.9");
  const CatalogLoader::AppData data = loader.loadAppData("app");
  EXPECT_EQ(data.manifest.version, "0.9");
  EXPECT_EQ(data.version, "1.1");
  EXPECT_TRUE(data.initFileContents.empty());

  // Without compose files the listing falls back to the manifest's own version, but loadAppData
  // needs a compose file and fails.
  std::filesystem::remove_all(root / "app/mirn-compose");
  EXPECT_EQ(loader.loadAllManifests().front().version, "0.9");
  EXPECT_EQ(loader.loadManifest("app").version, "0.9");
  EXPECT_EQ(catalogErrorOf([&] { loader.loadAppData("app"); }), "No mirn-compose files found for app 'app'.");
}

TEST(CatalogLoader, DecodeFailuresNameTheirFile) {
  const TestFolder root;
  // The manifest is not valid YAML; the compose file is valid YAML but has no services.
  writeFiles(root.path(), {{"app/manifest.yaml", "id: [unclosed"}, {"app/mirn-compose/v2.yaml", "image: x"}});
  const CatalogLoader loader(root.path());
  // What follows the prefix is the decoder's own wording, so only the start is compared. A
  // predicate makes gtest print both strings on failure.
  const auto startsWith = [](const std::string& text, const std::string& prefix) { return text.starts_with(prefix); };
  EXPECT_PRED2(startsWith, catalogErrorOf([&] { loader.loadManifest("app"); }), "Failed to decode 'manifest.yaml': ");
  EXPECT_PRED2(startsWith, catalogErrorOf([&] { loader.loadAllManifests(); }),
               "Failed to decode 'app/manifest.yaml': ");
  // Both files are broken here and the manifest is the one named, so it is decoded before the
  // compose file.
  EXPECT_PRED2(startsWith, catalogErrorOf([&] { loader.loadAppData("app"); }), "Failed to decode 'app/manifest.yaml': ");
  EXPECT_PRED2(startsWith, catalogErrorOf([&] { loader.loadLatestCompose("app"); }), "Failed to decode 'v2.yaml': ");
  // With the manifest repaired, the same load gets as far as the compose file.
  writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest}});
  EXPECT_PRED2(startsWith, catalogErrorOf([&] { loader.loadAppData("app"); }), "Failed to decode 'app/v2.yaml': ");
}

// A file that is there but cannot be read is no decoding failure and no
// missing file: the error names the file and why.
TEST(CatalogLoader, FilesThatCannotBeReadAreNamedWithTheirReason) {
  struct Row {
    const char* name;
    const char* file;
    // Puts the unreadable object at the path it is given; the original file is already gone by
    // then.
    std::function<void(const std::filesystem::path&)> make;
    // The text that must directly follow the full path in the error.
    const char* reason;
  };
  // A blocking open of a FIFO without a writer waits forever, so a loader that opened it before
  // checking its type would hang these rows. The link loop is a link to its own file name,
  // resolved in its own folder, so it leads back to itself.
  const Row rows[] = {
      {"manifest a FIFO", "app/manifest.yaml",
       [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       " is a FIFO, not a regular file"},
      {"manifest a link loop", "app/manifest.yaml",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink(file.filename(), file); },
       ": Too many levels of symbolic links"},
      {"compose file of 2 GiB", "app/mirn-compose/v1.yaml",
       [](const std::filesystem::path& file) {
         writeFiles(file.parent_path(), {{file.filename().string(), kMinimalCompose}});
         // Growing the file leaves a hole, which on common Linux file systems takes hardly any
         // disk space. 2 << 30 is 2147483648, one more than a 32-bit int can hold, hence the wide
         // type.
         std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
       },
       ": it is larger than"},
      {"init file a FIFO", "app/init-files/conf.ini",
       [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       " is a FIFO, not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestFolder root;
    // Each row starts from a complete template and replaces a single file, so a failure can only
    // come from that file.
    writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest},
                             {"app/mirn-compose/v1.yaml", "services:\n  a:\n    image: x\n    x-mirn:\n      initFiles:\n"
                                                          "        - {source: conf.ini, containerPath: /etc/c.ini}\n"},
                             {"app/init-files/conf.ini", "[c]\n"}});
    const std::filesystem::path file = root / row.file;
    // mkfifo and create_symlink both fail when the path already exists.
    std::filesystem::remove(file);
    row.make(file);
    try {
      CatalogLoader(root.path()).loadAppData("app");
      ADD_FAILURE() << "the load succeeded";
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find(file.string() + row.reason), std::string::npos) << error.what();
    }
  }
}

TEST(CatalogLoader, InitFilesAreReadOncePerSource) {
  const TestFolder root;
  // Two services use the same source for different container paths. The result is keyed by source,
  // so it holds one entry, and unused.txt, which no service lists, is absent.
  const std::string compose =
      "services:\n"
      "  a:\n    image: x\n    x-mirn:\n      initFiles:\n        - {source: conf/app.ini, containerPath: /etc/app.ini}\n"
      "  b:\n    image: x\n    x-mirn:\n      initFiles:\n        - {source: conf/app.ini, containerPath: /etc/b.ini}\n";
  writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest},
                           {"app/mirn-compose/v1.yaml", compose},
                           {"app/init-files/conf/app.ini", "[app]\n"},
                           {"app/init-files/unused.txt", "never read"}});
  const CatalogLoader loader(root.path());
  EXPECT_EQ(loader.loadAppData("app").initFileContents,
            (std::map<std::string, std::string>{{"conf/app.ini", "[app]\n"}}));
  // A listed file that is missing makes the load fail; it is not left out the way sources outside
  // the folder are.
  std::filesystem::remove(root / "app/init-files/conf/app.ini");
  try {
    loader.loadAppData("app");
    ADD_FAILURE();
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// A source may name only files inside the template's init-files folder:
// others are left out, so the host's files never reach an instance.
TEST(CatalogLoader, InitFileSourcesOutsideTheirFolderAreSkipped) {
  const TestFolder root;
  std::string compose = "services:\n  a:\n    image: x\n    x-mirn:\n      initFiles:\n";
  // Each entry leaves init-files in its own way: by leading dots, an absolute path, a linked
  // folder, dots after a real folder, a linked file, and dots after a link that itself stays
  // inside.
  const std::vector<std::string> skipped = {"../x", "/etc/passwd", "link-out/secret", "conf/../../x", "file-link",
                                            "inside-link/../../x"};
  for (const std::string& source : skipped) compose += "        - {source: '" + source + "', containerPath: /etc/x}\n";
  // These two stay inside and must be loaded. The second passes through a link, so links as such
  // are not refused, only those that lead out.
  compose += "        - {source: conf/app.ini, containerPath: /etc/app.ini}\n";
  compose += "        - {source: inside-link/app.ini, containerPath: /etc/b.ini}\n";
  // app/x and outside/secret really exist, so their absence from the result cannot be put down to
  // missing files.
  writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest},
                           {"app/mirn-compose/v1.yaml", compose},
                           {"app/init-files/conf/app.ini", "[app]\n"},
                           {"app/x", "the template's own folder"},
                           {"outside/secret", "outside"}});
  std::filesystem::create_directory_symlink(root / "outside", root / "app/init-files/link-out");
  // A relative target is resolved from the link's own folder, app/init-files, so two steps up
  // reach the root.
  std::filesystem::create_symlink("../../outside/secret", root / "app/init-files/file-link");
  std::filesystem::create_directory_symlink("conf", root / "app/init-files/inside-link");
  const CatalogLoader loader(root.path());
  // Keys are the sources as written, so the one file reached by two paths appears twice.
  EXPECT_EQ(loader.loadAppData("app").initFileContents,
            (std::map<std::string, std::string>{{"conf/app.ini", "[app]\n"}, {"inside-link/app.ini", "[app]\n"}}));
}

TEST(CatalogLoader, IconsInFormatOrderSkippingUnreadableOnes) {
  const TestFolder root;
  // icon.svg is a folder here and cannot serve as an icon. Of the two readable files, the PNG is
  // preferred to the PDF.
  writeFiles(root.path(), {{"app/icon.png", "png"}, {"app/icon.pdf", "pdf"}, {"app/icon.svg/inside", "a folder"}});
  const CatalogLoader loader(root.path());
  const auto icon = loader.loadIconData("app");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->data, "png");
  EXPECT_EQ(icon->mimeType, "image/png");
  EXPECT_EQ(loader.loadIconData("other"), std::nullopt);
}

TEST(CatalogLoader, ValidationConfigurations) {
  const TestFolder root;
  // A validation file without `env` is a decoding failure, whereas an app without the file gives
  // nullopt.
  writeFiles(root.path(), {{"app/validate.yaml", "other: {A: b}\n"}});
  const CatalogLoader loader(root.path());
  EXPECT_TRUE(catalogErrorOf([&] { loader.loadValidateConfig("app"); }).starts_with("Failed to decode 'validate.yaml': "));
  EXPECT_EQ(loader.loadValidateConfig("none"), std::nullopt);
  // The quotes make the port a YAML string, and it is expected back as text.
  writeFiles(root.path(), {{"app/validate.yaml", "env:\n  PORT: \"8080\"\n"}});
  EXPECT_EQ(CatalogLoader::loadValidateConfigFrom(root / "app/validate.yaml"),
            (std::map<std::string, std::string>{{"PORT", "8080"}}));
}

TEST(CatalogLoader, MissingCatalogRoot) {
  const TestFolder root;
  // The folder is never created. Loads that must return something report the missing catalog,
  // while the two optional lookups below give nullopt.
  const CatalogLoader loader(root / "Catalog");
  const std::string message = "Catalog directory not found in bundle.";
  EXPECT_EQ(catalogErrorOf([&] { loader.loadAllManifests(); }), message);
  EXPECT_EQ(catalogErrorOf([&] { loader.loadManifest("hello"); }), message);
  EXPECT_EQ(catalogErrorOf([&] { loader.loadLatestCompose("hello"); }), message);
  EXPECT_EQ(catalogErrorOf([&] { loader.loadAppData("hello"); }), message);
  EXPECT_EQ(loader.loadValidateConfig("hello"), std::nullopt);
  EXPECT_EQ(loader.loadIconData("hello"), std::nullopt);
}

TEST(CatalogLoader, AppIdsThatAreNotOneFolderAreNotFound) {
  // A catalog inside a folder that itself looks like a template.
  const TestFolder outer;
  // The outer folder has each file a template needs, so an id of `..` would find a complete app if
  // it were simply joined to the root. `../Catalog/app` and `app/` would likewise reach the real
  // one.
  writeFiles(outer.path(), {{"manifest.yaml", kMinimalManifest},
                            {"mirn-compose/v1.yaml", kMinimalCompose},
                            {"validate.yaml", "env: {}\n"},
                            {"icon.svg", "<svg/>"},
                            {"Catalog/app/manifest.yaml", kMinimalManifest}});
  const CatalogLoader loader(outer / "Catalog");
  // The length 5 is needed for the last id: built from the literal alone, the string would stop at
  // the NUL and become plain `app`, which exists.
  for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("../Catalog/app"),
                               std::string("app/"), std::string("app\0x", 5)}) {
    // Messages are C strings: a NUL ends them.
    const std::string manifestNotFound = ("Manifest not found for app '" + id + "'.").c_str();
    // For the id with the NUL, c_str() cuts the expected text right after `app`, without the
    // closing quote and full stop.
    const std::string composeNotFound = ("No mirn-compose files found for app '" + id + "'.").c_str();
    EXPECT_EQ(catalogErrorOf([&] { loader.loadManifest(id); }), manifestNotFound);
    EXPECT_EQ(catalogErrorOf([&] { loader.loadAppData(id); }), manifestNotFound);
    EXPECT_EQ(catalogErrorOf([&] { loader.loadLatestCompose(id); }), composeNotFound);
    EXPECT_EQ(loader.loadValidateConfig(id), std::nullopt);
    EXPECT_EQ(loader.loadIconData(id), std::nullopt);
  }
}

TEST(CatalogBundle, CandidatesAreTriedInOrder) {
  const TestFolder install, build, program;
  const std::vector<std::filesystem::path> candidates = {install.path(), build.path(), program.path()};
  EXPECT_EQ(findCatalogRoot(candidates), std::nullopt);
  // Only the last candidate has a bundle, so the search must go past the first two.
  writeFiles(program.path(), {{"MirnKit_MirnBundledCatalog.bundle/Catalog/app/manifest.yaml", kMinimalManifest}});
  EXPECT_EQ(findCatalogRoot(candidates), program / "MirnKit_MirnBundledCatalog.bundle/Catalog");
  // A file of the bundle's name is no bundle.
  writeFiles(install.path(), {{"MirnKit_MirnBundledCatalog.bundle", "not a folder"}});
  // This bundle is empty, yet it wins over the complete one in `program`: the bundle folder
  // decides, and the Catalog folder inside it is not checked.
  std::filesystem::create_directories(build / "MirnKit_MirnBundledCatalog.bundle");
  EXPECT_EQ(findCatalogRoot(candidates), build / "MirnKit_MirnBundledCatalog.bundle/Catalog");
  // The plain file has to go first, because a folder of the same name cannot be created over it.
  std::filesystem::remove(install / "MirnKit_MirnBundledCatalog.bundle");
  std::filesystem::create_directories(install / "MirnKit_MirnBundledCatalog.bundle");
  EXPECT_EQ(findCatalogRoot(candidates), install / "MirnKit_MirnBundledCatalog.bundle/Catalog");
}

TEST(CatalogBundle, TheBuildTreeHoldsTheShippedCatalog) {
  const std::optional<std::filesystem::path> root = findCatalogRoot(catalogBundleCandidates());
  ASSERT_TRUE(root);
  // The bundled loader must settle on the same root as a direct search.
  EXPECT_EQ(CatalogLoader::bundled().root(), *root);
  EXPECT_FALSE(AppCatalog::defaultCatalog().manifests.empty());
}

TEST(AppCatalogDefault, AllManifestsOrNone) {
  EXPECT_EQ(loadAppCatalog(CatalogLoader(testing::fixtureCatalogRoot())).manifests.size(), 2u);
  const TestFolder root;
  // `app` alone would load, but `broken` has no manifest. The result is an empty catalog, neither
  // a partial one nor an exception.
  writeFiles(root.path(), {{"app/manifest.yaml", kMinimalManifest}, {"broken/icon.png", "x"}});
  EXPECT_TRUE(loadAppCatalog(CatalogLoader(root.path())).manifests.empty());
}

}  // namespace
}  // namespace mirn
