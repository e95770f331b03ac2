// The catalog bundle built beside the programs, as the engine reads it. Its
// public images cannot be pulled here, so this is what checks the templates
// before users install them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_loader.h"
#include "catalog/template_checks.h"

namespace mirn {
namespace {

using testing::TemplateSummary;

// Drives both the comparison with the bundle and the checkTemplate run. A new template needs its
// id here and also a row in TemplatesAreAsWritten, which walks only its own table.
const std::vector<std::string> kShippedIds = {"db-admin", "key-value", "static-site", "welcome", "whoami"};

TEST(ShippedCatalog, HoldsItsTemplates) {
  // A set makes the comparison independent of the order in which the manifests are loaded.
  std::set<std::string> ids;
  for (const auto& manifest : CatalogLoader::bundled().loadAllManifests()) ids.insert(manifest.id);
  EXPECT_EQ(ids, std::set<std::string>(kShippedIds.begin(), kShippedIds.end()));
}

TEST(ShippedCatalog, EveryTemplateFitsTogether) {
  for (const auto& id : kShippedIds) testing::checkTemplate(CatalogLoader::bundled(), id);
}

TEST(ShippedCatalog, TemplatesAreAsWritten) {
  struct Case {
    std::string id;
    TemplateSummary expected;
  };
  // A field left out of a row is still compared, against its default: key-value names no webPort,
  // so a manifest that gained one would fail. Ports read host:container, so static-site's
  // "8082:80" publishes container port 80, its webPort, on host port 8082. Designated initializers
  // must keep the order in which TemplateSummary declares its fields.
  const std::vector<Case> cases = {
      {"welcome",
       {.category = "Utilities",
        .webPort = 8080,
        .images = {{"web", "docker.io/library/busybox:1.36"}},
        .ports = {{"web", {"8080:8080"}}},
        .checks = {{"web", {"http /index.html"}}}}},
      {"static-site",
       {.category = "Utilities",
        .webPort = 80,
        .images = {{"web", "docker.io/library/nginx:1.27.3-alpine"}},
        .ports = {{"web", {"8082:80"}}},
        .checks = {{"web", {"http /"}}}}},
      {"whoami",
       {.category = "Networking",
        .webPort = 8080,
        .images = {{"whoami", "docker.io/traefik/whoami:v1.10.1"}},
        .ports = {{"whoami", {"8081:8080"}}},
        .checks = {{"whoami", {"http /health"}}}}},
      {"key-value",
       {.category = "Databases",
        .images = {{"redis", "docker.io/library/redis:7.4.1-alpine"}},
        .ports = {{"redis", {"6379:6379"}}},
        .checks = {{"redis", {"command sh -c REDISCLI_AUTH=\"$REDIS_PASSWORD\" redis-cli ping | grep -qx PONG"}}},
        .memoryMB = {{"redis", 256}},
        .variables = {{"REDIS_PASSWORD", "generatedSecret"}},
        .notices = {"redis-password"}}},
      {"db-admin",
       {.category = "Databases",
        .webPort = 8080,
        .images = {{"adminer", "docker.io/library/adminer:4.8.1"}, {"db", "docker.io/library/postgres:16.6-alpine"}},
        .ports = {{"adminer", {"8083:8080"}}},
        .dependsOn = {{"adminer", {"db"}}},
        .checks = {{"adminer", {"http /"}}, {"db", {"command pg_isready -U postgres -h 127.0.0.1"}}},
        .variables = {{"POSTGRES_PASSWORD", "generatedSecret"}},
        .notices = {"database-login"}}},
  };
  for (const Case& c : cases) {
    // Adds the template id to failures, since expectSummary reports only the differing values and
    // not whose they are.
    SCOPED_TRACE(c.id);
    testing::expectSummary(testing::summarize(CatalogLoader::bundled().loadAppData(c.id)), c.expected);
  }
}

TEST(ShippedCatalog, DatabaseAdminFindsTheDatabaseByName) {
  // The engine replaces the value "db" by the database container's address.
  const auto data = CatalogLoader::bundled().loadAppData("db-admin");
  // The whole map is compared, so an additional variable fails as well. The value has to be the
  // bare service name: "db:5432" would be left as written and lead nowhere.
  EXPECT_EQ(data.compose.services().at("adminer").environment(),
            (std::map<std::string, std::string>{{"ADMINER_DEFAULT_SERVER", "db"}}));
}

}  // namespace
}  // namespace mirn
