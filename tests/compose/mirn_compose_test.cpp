/*
 * Checks how whole compose documents and an app manifest are decoded, written and queried. Short
 * inline texts pin single rules: which documents are refused, what is dropped on reading, and how
 * services fall into dependency levels. Fixture files then go through the shared summary and
 * through a write and a second read, which must give an equal value. The timestamp cases change a
 * decoded override document before writing it, to pin the rounding and the written form of
 * createdAt.
 */
#include <gtest/gtest.h>

#include "compose/mirn_compose.h"
#include "compose/value_grammars.h"
#include "models/app_manifest.h"
#include "protocol_summary.h"
#include "yaml_support.h"

namespace mirn {
namespace {

using namespace std::chrono;
using testing_support::fromYaml;
using testing_support::readFixture;
using testing_support::summarize;
using testing_support::toYaml;

// Reduces the levels to names but keeps both the order of the levels and the order inside each, so
// a comparison pins the two together.
std::vector<std::vector<std::string>> levelNames(const MirnCompose& compose) {
  std::vector<std::vector<std::string>> names;
  for (const auto& level : compose.servicesGroupedByDependencyLevel()) {
    // Opens the list before filling it, so a level without services would show up as an empty list
    // instead of vanishing.
    names.emplace_back();
    for (const auto& named : level) names.back().push_back(named.name);
  }
  return names;
}

TEST(MirnCompose, EmptyServicesIsAValidDocument) {
  const auto compose = fromYaml<MirnCompose>("services: {}\n");
  EXPECT_EQ(compose, MirnCompose({}, std::nullopt));
  EXPECT_EQ(toYaml(compose), "services: {}\n");
  EXPECT_TRUE(compose.orderedServices().empty());
  EXPECT_TRUE(compose.servicesGroupedByDependencyLevel().empty());
  EXPECT_TRUE(compose.variables().empty());
  EXPECT_TRUE(compose.notices().empty());
}

TEST(MirnCompose, ServicesAreRequired) {
  // An empty mapping is accepted in the test above, but a missing, null or non-mapping services
  // value is not. A null must not pass for a document without services.
  for (const char* text : {"x-mirn: {variables: {}}\n", "services:\n", "services: ~\n", "", "services: [a]\n"}) {
    EXPECT_THROW(fromYaml<MirnCompose>(text), DecodeError) << text;
  }
}

TEST(MirnCompose, OtherTopLevelKeysAreDropped) {
  const auto compose = fromYaml<MirnCompose>("version: '3'\nnetworks: {a: {}}\nservices: {web: {image: w}}\n");
  // Version and networks are gone after reading, so writing the document back cannot restore them.
  EXPECT_EQ(toYaml(compose), "services:\n  web:\n    image: w\n");
}

// The anchors, aliases and merge keys that public compose files use.
TEST(MirnCompose, AnchoredDocumentsRead) {
  // For worker the merge key brings in image app:1, and the key written beside it wins, giving
  // app:2. The environment arrives through an alias inside the merged base, so aliases have to be
  // resolved at both depths.
  const auto compose = fromYaml<MirnCompose>(
      "x-env: &env {TZ: UTC, LANG: C}\n"
      "x-base: &base\n  image: app:1\n  environment: *env\n  volumes: &vols [./data:/data]\n"
      "services:\n"
      "  web:\n    <<: *base\n    user: web\n"
      "  worker:\n    <<: *base\n    image: app:2\n    volumes: *vols\n");
  const auto services = compose.services();
  ASSERT_EQ(services.size(), 2u);
  const std::map<std::string, std::string> environment{{"LANG", "C"}, {"TZ", "UTC"}};
  EXPECT_EQ(services.at("web").image()->rawValue(), "app:1");
  EXPECT_EQ(services.at("web").user(), "web");
  EXPECT_EQ(services.at("web").environment(), environment);
  EXPECT_EQ(services.at("worker").image()->rawValue(), "app:2");
  EXPECT_EQ(services.at("worker").environment(), environment);
  EXPECT_EQ(services.at("worker").volumes(), std::vector<VolumeSpec>{VolumeSpec("./data:/data")});
}

TEST(MirnCompose, XMirnWithVariablesOnly) {
  const auto compose = fromYaml<MirnCompose>("x-mirn:\n  variables:\n    A: {value: b}\n  other: 1\nservices: {}\n");
  // Dereferencing an empty optional below would be undefined, so the test stops here when the
  // block is missing.
  ASSERT_TRUE(compose.xMirn());
  EXPECT_EQ(compose.xMirn()->instance, std::nullopt);
  EXPECT_EQ(compose.variables().at("A").value, "b");
  // The unknown key is dropped, and services come first although the input had them last: the
  // written order does not follow the source text.
  EXPECT_EQ(toYaml(compose), "services: {}\nx-mirn:\n  variables:\n    A:\n      value: b\n");
  EXPECT_TRUE(fromYaml<MirnCompose>("services: {}\nx-mirn: {}\n").variables().empty());
  // A block without contents is still written, so it stays distinct from a document that has no
  // block.
  EXPECT_EQ(toYaml(MirnCompose({}, MirnCompose::XMirn{})), "services: {}\nx-mirn: {}\n");
}

struct LevelCase {
  std::string name;
  // Indented by two spaces already, because the test puts this text straight under the services
  // line.
  std::string services;
  // Names inside a level are ordered by character code, so capitals come first: A, Web, a, api, b.
  std::vector<std::vector<std::string>> levels;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class DependencyLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(DependencyLevels, GroupServices) {
  EXPECT_EQ(levelNames(fromYaml<MirnCompose>("services:\n" + GetParam().services)), GetParam().levels);
}

// In chain, db needs nothing and forms the first level; cache lists db twice and still lands
// beside web in the second. Services whose dependencies can never be met go together into one last
// level, whether the cause is a cycle, a service naming itself or an unknown name. In the row
// missing, y waits for x and x for an absent service, so both end up there after z.
INSTANTIATE_TEST_SUITE_P(
    Table, DependencyLevels,
    testing::Values(
        LevelCase{"chain", "  web: {depends_on: [db]}\n  db: {}\n  cache: {depends_on: [db, db]}\n",
                  {{"db"}, {"cache", "web"}}},
        LevelCase{"cycle", "  a: {depends_on: [b]}\n  b: {depends_on: [a]}\n  c: {}\n", {{"c"}, {"a", "b"}}},
        LevelCase{"missing", "  x: {depends_on: [missing]}\n  y: {depends_on: [x]}\n  z: {}\n", {{"z"}, {"x", "y"}}},
        LevelCase{"self", "  s: {depends_on: [s]}\n  t: {}\n", {{"t"}, {"s"}}},
        LevelCase{"nameOrder", "  b: {}\n  a: {}\n  A: {}\n  Web: {}\n  api: {}\n", {{"A", "Web", "a", "api", "b"}}}));

TEST(MirnCompose, NoticesFollowEachServicesOrder) {
  const auto compose = fromYaml<MirnCompose>(
      "services:\n"
      "  a:\n    x-mirn:\n      notices:\n      - {id: a1, title: A1, style: info, elements: []}\n"
      "      - {id: a2, title: A2, style: warning, elements: []}\n"
      "  b:\n    x-mirn:\n      notices:\n      - {id: b1, title: B1, style: info, elements: []}\n"
      "  c: {x-mirn: {}}\n  d: {}\n");
  std::vector<std::string> ids;
  for (const auto& notice : compose.notices()) ids.push_back(notice.id);
  ASSERT_EQ(ids.size(), 3u);
  // The order between services is left open. The test asks just that a2 directly follows a1 and
  // that b1 is present; c and d add no notices.
  const auto a1 = std::find(ids.begin(), ids.end(), "a1");
  ASSERT_NE(a1, ids.end());
  // Without this check the dereference below would read past the end if a1 came last.
  ASSERT_NE(a1 + 1, ids.end());
  EXPECT_EQ(*(a1 + 1), "a2");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "b1"), ids.end());
}

TEST(TemplateFixture, DecodesAndReadsThroughTheProtocols) {
  const auto compose = fromYaml<MirnCompose>(readFixture("template-compose.yml"));
  EXPECT_EQ(summarize(compose),
            (std::vector<std::string>{
                "db docker.io/library/postgres:16 ./db=rw env=2 check=30 checks=0",
                "web ghcr.io/example/notes:2.4 8080->8080/tcp 9090->9090/tcp 5353->5353/udp ./data=rw ./config=ro "
                "env=4 check=90 mem=512 checks=1",
                "variables=2"}));
  const ComposeService web = compose.services().at("web");
  // A value that passed through a number type would lose the last zero of 0.50.
  EXPECT_EQ(web.environment()->at("RATIO"), "0.50");
  EXPECT_EQ(web.environment()->at("PORT"), "8080");
  EXPECT_EQ(web.command(), (std::vector<std::string>{"serve", "--port", "8080"}));
  EXPECT_EQ(web.healthcheck()->toHealthCheckConfig()->startPeriodSeconds, 1);
  EXPECT_EQ(web.xMirn()->notices()->at(0).id, "first-login");
  EXPECT_EQ(web.xMirn()->initFiles()->at(0).containerPath, "/app/config/config.toml");
  EXPECT_EQ(web.xMirn()->environmentVariables()->at("PORT").group, "network");
  EXPECT_EQ(compose.variables().at("DB_PASSWORD").length, 32);
  EXPECT_EQ(compose.notices().size(), 3u);
  EXPECT_EQ(levelNames(compose), (std::vector<std::vector<std::string>>{{"db"}, {"web"}}));
}

TEST(TemplateFixture, RoundTripsInCodingOrderAndSorted) {
  const auto compose = fromYaml<MirnCompose>(readFixture("template-compose.yml"));
  // Key order must not affect the meaning, so both written forms have to decode to an equal
  // document.
  for (const bool sorted : {false, true}) {
    const std::string text = toYaml(compose, sorted);
    EXPECT_EQ(fromYaml<MirnCompose>(text), compose) << text;
    EXPECT_EQ(text.find_first_of("\x80\xff"), std::string::npos) << "non-ASCII written unescaped";
  }
  // A search backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(toYaml(compose, true).rfind("services:", 0), 0u);
}

TEST(OverrideFixture, RoundTripsWithItsInstanceRecord) {
  const auto compose = fromYaml<MirnCompose>(readFixture("override-compose.yml"));
  const auto instance = compose.xMirn()->instance;
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->createdAt, Date{sys_days{2025y / March / 1} + 12h + 30min + 45s + 120ms});
  EXPECT_TRUE(instance->autoStart);
  EXPECT_EQ(compose.variables().at("ADMIN_EMAIL").value, "null");
  const auto web = compose.services().at("web");
  // Removals are held apart from the values. An empty value, as EMPTY has, is an entry and not a
  // removal.
  EXPECT_EQ(web.environmentMap()->removals, std::set<std::string>{"DEBUG"});
  EXPECT_EQ(web.environment()->at("EMPTY"), "");
  const std::string text = toYaml(compose, true);
  // The 120 milliseconds are written as .12, without the trailing zero, and must still read back
  // to the same time.
  EXPECT_NE(text.find("createdAt: 2025-03-01T12:30:45.12Z\n"), std::string::npos) << text;
  EXPECT_EQ(fromYaml<MirnCompose>(text), compose);
}

struct CreatedAtCase {
  // Counted in nanoseconds so that a row can be finer than the millisecond that is written.
  nanoseconds sinceMidnight;
  std::string written;
  // Differs from the input where that is no whole number of milliseconds: 500 ms plus 400 us is
  // written as .5 and comes back as 500 ms.
  nanoseconds readBack;
};

void PrintTo(const CreatedAtCase& c, std::ostream* os) { *os << c.written; }

class OverrideCreatedAt : public testing::TestWithParam<CreatedAtCase> {};

TEST_P(OverrideCreatedAt, RoundTripsToTheMillisecond) {
  auto compose = fromYaml<MirnCompose>(readFixture("override-compose.yml"));
  // This is a copy, so the new time does not reach the document until setXMirn puts the block
  // back.
  auto xMirn = *compose.xMirn();
  const sys_days day = 2024y / December / 31;
  xMirn.instance->createdAt = Date{day + GetParam().sinceMidnight};
  compose.setXMirn(xMirn);
  const std::string text = toYaml(compose, true);
  EXPECT_NE(text.find("createdAt: " + GetParam().written + "\n"), std::string::npos) << text;
  EXPECT_EQ(fromYaml<MirnCompose>(text).xMirn()->instance->createdAt, Date{day + GetParam().readBack});
}

// Times are rounded to the nearest millisecond. In the last row 59.9996 s becomes 60.000 s, and
// the carry runs through minute, hour and day into the next year, which is why the value read back
// is 24h. Fractions drop trailing zeros but keep leading ones, as in .005, and a zero fraction is
// left out.
INSTANTIATE_TEST_SUITE_P(
    Table, OverrideCreatedAt,
    testing::Values(CreatedAtCase{8h, "2024-12-31T08:00:00Z", 8h},
                    CreatedAtCase{8h + 5ms, "2024-12-31T08:00:00.005Z", 8h + 5ms},
                    CreatedAtCase{8h + 500ms + 400us, "2024-12-31T08:00:00.5Z", 8h + 500ms},
                    CreatedAtCase{23h + 59min + 59s + 999600us, "2025-01-01T00:00:00Z", 24h}));

TEST(ManifestFixture, DecodesFromYaml) {
  const auto manifest = fromYaml<AppManifest>(readFixture("manifest.yml"));
  EXPECT_EQ(manifest.id, "notes");
  // The line breaks belong to the value, the final one included.
  EXPECT_EQ(manifest.description, "A small notes server.\nRuns with its own database.\n");
  EXPECT_EQ(manifest.webPort, 8080);
  EXPECT_EQ(manifest.version, "2.4.0");
  EXPECT_EQ(manifest.tags, (std::vector<std::string>{"notes", "writing"}));
  ASSERT_EQ(manifest.links.size(), 1u);
  EXPECT_EQ(fromYaml<AppManifest>(toYaml(manifest)), manifest);
}

}  // namespace
}  // namespace mirn
