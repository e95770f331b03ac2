// The demo's catalog (demo/catalog), which the demo adds to the bundle beside
// the shipped templates. Its images come from demo/build-images.sh under the
// never-resolving registry host demo.mirn.test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_loader.h"
#include "catalog/template_checks.h"

namespace mirn {
namespace {

using testing::TemplateSummary;

CatalogLoader demoCatalog() { return CatalogLoader(MIRN_DEMO_CATALOG); }

TEST(DemoCatalog, EveryTemplateFitsTogether) {
  std::vector<std::string> ids;
  for (const auto& manifest : demoCatalog().loadAllManifests()) {
    ids.push_back(manifest.id);
    testing::checkTemplate(demoCatalog(), manifest.id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"demo-hello", "demo-notes"}));
}

TEST(DemoCatalog, TemplatesAreAsWritten) {
  struct Case {
    std::string id;
    TemplateSummary expected;
  };
  const std::vector<Case> cases = {
      {"demo-hello",
       {.category = "Utilities",
        .webPort = 8080,
        .images = {{"web", "demo.mirn.test/busybox:1"}},
        .ports = {{"web", {"8084:8080"}}},
        .checks = {{"web", {"http /"}}},
        .memoryMB = {{"web", 128}},
        .variables = {{"OWNER", "userProvided"}, {"SITE_SECRET", "generatedSecret"}},
        .notices = {"site-secret"}}},
      {"demo-notes",
       {.category = "Development",
        .webPort = 8080,
        .images = {{"db", "demo.mirn.test/notes-db:1"}, {"web", "demo.mirn.test/notes-web:1"}},
        .ports = {{"web", {"8085:8080"}}},
        .dependsOn = {{"web", {"db"}}},
        .checks = {{"db", {"command sh -c echo PING | nc 127.0.0.1 7000 | grep -qx PONG"}}, {"web", {"http /"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::expectSummary(testing::summarize(demoCatalog().loadAppData(c.id)), c.expected);
  }
}

TEST(DemoCatalog, NotesReachTheStoreByName) {
  // The engine replaces the value "db" by the store's address; "db:7000"
  // would stay as written.
  const auto web = demoCatalog().loadAppData("demo-notes").compose.services().at("web");
  EXPECT_EQ(web.environment(), (std::map<std::string, std::string>{{"DB_HOST", "db"}, {"DB_PORT", "7000"}}));
}

TEST(Catalogs, NoTwoTemplatesShareAHostPort) {
  // The demo installs its templates into the same bundle as the shipped ones.
  for (const auto& [port, ids] : testing::hostPortsByTemplate({CatalogLoader::bundled(), demoCatalog()})) {
    EXPECT_EQ(ids.size(), 1u) << "host port " << port << " of " << ::testing::PrintToString(ids);
  }
}

}  // namespace
}  // namespace mirn
