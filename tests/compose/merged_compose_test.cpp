/*
 * Checks what comes out when a base document and an override document are merged under per-service
 * tags. Most cases are table rows: YAML texts are decoded, a MergedCompose is built from them, and
 * its result is compared with a third decoded text. One table covers the properties of a single
 * service together with the override queries, the other the top-level block with its variable
 * values. Separate tests cover the set of service names, the environment queries and a pair of
 * fixture files read through the shared summary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/merged_compose.h"
#include "protocol_summary.h"
#include "override_support.h"

namespace mirn {
namespace {

using testing_support::fromYaml;
using testing_support::readFixture;
using testing_support::summarize;
using testing_support::servicesFromYaml;
using testing_support::snapshot;
using testing_support::TagMap;
using testing_support::tagsOf;
using Env = std::map<std::string, std::string>;

// One service "web" merged from a base and an override.
struct MergeCase {
  std::string name;
  std::string base;       // the base's services mapping
  // A null environment value here removes the key. Base A=1, B=2 with override B=3, C=4 and A null
  // gives B=3, C=4.
  std::string overrides;  // the override's services mapping
  // Keyed by service name. An untagged property falls back to the base when the override lacks it.
  // The override tag drops the base value even when the override has nothing to put in its place,
  // and reset drops both sides.
  TagMap tags;
  // Rows whose environment ends up without keys expect a service with no environment at all, not
  // one with an empty mapping.
  std::optional<std::string> merged;  // "web" as YAML, or none when it is no service
  // Depends on whether the override lists ports, whatever the tags do: the row
  // resetPortsStillOverridden loses its ports in the merge and still expects true.
  bool portOverridden;
  // True as soon as the override has a limits mapping, even an empty one. A deploy without
  // resources, or resources without limits, does not count, and a reset tag on deploy does not
  // turn it false.
  bool resourceOverridden;
  // The override's own values without its removals, again regardless of tags: resetEnvironment
  // expects B=2 here although the merged service has no environment.
  Env overrideEnv;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class ServiceMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(ServiceMerge, GivesTheMergedPropertiesAndQueries) {
  const MergeCase& c = GetParam();
  const MergedCompose merged(servicesFromYaml(c.base), servicesFromYaml(c.overrides), c.tags);
  // Kept in a local so that the iterator from find and the end() it is compared with belong to the
  // same map.
  const auto services = merged.services();
  const auto web = services.find("web");
  if (c.merged) {
    // The iterator is dereferenced next, so a missing service has to end the test here.
    ASSERT_NE(web, services.end());
    // One comparison covers the properties that a row does not mention as well, so a base value
    // that slips through a tag fails the row.
    EXPECT_EQ(snapshot(web->second), fromYaml<ComposeService>(*c.merged));
  } else {
    EXPECT_EQ(web, services.end());
  }
  // The queries also run for the row without a merged service, so they have to accept a name that
  // neither document contains.
  EXPECT_EQ(merged.isPortOverridden("web"), c.portOverridden);
  EXPECT_EQ(merged.isResourceOverridden("web"), c.resourceOverridden);
  EXPECT_EQ(merged.overrideEnvVars("web"), c.overrideEnv);
}

// Sets all ten properties that can carry a tag, plus x-mirn. A property added to the service but
// not here would go untested in the rows that take a service from one side and in the row that
// resets most of it.
const std::string kFullService =
    "{image: 'w:1', command: [run, -v], working_dir: /w, user: u, environment: {A: '1'}, volumes: ['./d:/d'], "
    "ports: ['80:80'], depends_on: [db], healthcheck: {test: [CMD, x], interval: 5s}, "
    "deploy: {resources: {limits: {memory: 1G}}}, x-mirn: {createDirectories: [d]}}";
// A whole services mapping, unlike the constant above, which is a single service. Both limits are
// set so that a merge by field can be told from a replacement.
const std::string kBaseLimits = "{web: {deploy: {resources: {limits: {cpus: '2', memory: 512M}}}}}";

// Lists are replaced, not joined: base ports 1:1 and 2:2 with override 3:3 give 3:3 alone. Limits
// merge by field, so cpus 2, memory 512M with memory 1024M gives cpus 2, memory 1024M; under the
// override tag on deploy the override's deploy is taken whole and cpus is lost. A healthcheck is
// also replaced whole, so the base's interval and retries do not survive an override that gives
// just a test. The x-mirn block comes from the override when it has one and from the base
// otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceMerge,
    testing::Values(
        MergeCase{"overrideOnlyService", "{}", "{web: " + kFullService + "}", {}, kFullService, true, true, {{"A", "1"}}},
        MergeCase{"baseOnlyService", "{web: " + kFullService + "}", "{}", {}, kFullService, false, false, {}},
        MergeCase{"overrideWinsAndListsAreNotJoined",
                  "{web: {image: b, user: b, ports: ['1:1', '2:2'], volumes: ['./b:/b'], command: [a, b]}}",
                  "{web: {image: o, ports: ['3:3'], command: [c]}}", {},
                  "{image: o, user: b, ports: ['3:3'], volumes: ['./b:/b'], command: [c]}", true, false, {}},
        MergeCase{"overrideTagWithoutOverrideService", "{web: {image: b, user: u}}", "{}",
                  {{"web", tagsOf({{"image", ComposeTag::override}})}}, "{user: u}", false, false, {}},
        MergeCase{"overrideTagWithOverrideValue", "{web: {image: b, working_dir: /b}}",
                  "{web: {image: o}}",
                  {{"web", tagsOf({{"image", ComposeTag::override}, {"working_dir", ComposeTag::override}})}},
                  "{image: o}", false, false, {}},
        MergeCase{"resetPortsStillOverridden", "{web: {ports: ['1:1']}}", "{web: {ports: ['2:2']}}",
                  {{"web", tagsOf({{"ports", ComposeTag::reset}})}}, "{}", true, false, {}},
        MergeCase{"resetPortsWithoutOverridePorts", "{web: {ports: ['1:1'], image: b}}", "{web: {}}",
                  {{"web", tagsOf({{"ports", ComposeTag::reset}})}}, "{image: b}", false, false, {}},
        MergeCase{"resetEveryWholeProperty", "{web: " + kFullService + "}", "{web: {image: o, user: o}}",
                  {{"web", tagsOf({{"image", ComposeTag::reset}, {"command", ComposeTag::reset},
                                   {"working_dir", ComposeTag::reset}, {"user", ComposeTag::reset},
                                   {"volumes", ComposeTag::reset}, {"depends_on", ComposeTag::reset},
                                   {"healthcheck", ComposeTag::reset}})}},
                  "{environment: {A: '1'}, ports: ['80:80'], deploy: {resources: {limits: {memory: 1G}}}, "
                  "x-mirn: {createDirectories: [d]}}",
                  false, false, {}},
        MergeCase{"environmentKeyByKey", "{web: {environment: {A: '1', B: '2'}}}",
                  "{web: {environment: {B: '3', C: '4', A: ~}}}", {}, "{environment: {B: '3', C: '4'}}", false,
                  false, {{"B", "3"}, {"C", "4"}}},
        MergeCase{"environmentRemovedToNothing", "{web: {environment: {A: '1'}}}", "{web: {environment: {A: ~}}}",
                  {}, "{}", false, false, {}},
        MergeCase{"emptyBaseEnvironment", "{web: {environment: {}}}", "{}", {}, "{}", false, false, {}},
        MergeCase{"noBaseEnvironmentIgnoresRemovals", "{web: {image: b}}",
                  "{web: {environment: {C: '4', A: ~}}}", {}, "{image: b, environment: {C: '4'}}", false, false,
                  {{"C", "4"}}},
        MergeCase{"overrideEnvironmentTakesOverrideValues", "{web: {environment: {A: '1', B: '2'}}}",
                  "{web: {environment: {B: '3', A: ~}}}",
                  {{"web", tagsOf({{"environment", ComposeTag::override}})}}, "{environment: {B: '3'}}", false,
                  false, {{"B", "3"}}},
        MergeCase{"overrideEnvironmentWithOnlyRemovals", "{web: {environment: {A: '1'}}}",
                  "{web: {environment: {B: ~}}}", {{"web", tagsOf({{"environment", ComposeTag::override}})}}, "{}",
                  false, false, {}},
        MergeCase{"resetEnvironment", "{web: {environment: {A: '1'}}}", "{web: {environment: {B: '2'}}}",
                  {{"web", tagsOf({{"environment", ComposeTag::reset}})}}, "{}", false, false, {{"B", "2"}}},
        MergeCase{"limitsMergeFieldByField", kBaseLimits,
                  "{web: {deploy: {resources: {limits: {memory: 1024M}}}}}", {},
                  "{deploy: {resources: {limits: {cpus: '2', memory: 1024M}}}}", false, true, {}},
        MergeCase{"emptyOverrideLimitsCount", kBaseLimits, "{web: {deploy: {resources: {limits: {}}}}}", {},
                  "{deploy: {resources: {limits: {cpus: '2', memory: 512M}}}}", false, true, {}},
        MergeCase{"overrideResourcesWithoutLimits", kBaseLimits, "{web: {deploy: {resources: {}}}}", {},
                  "{deploy: {resources: {limits: {cpus: '2', memory: 512M}}}}", false, false, {}},
        MergeCase{"overrideDeployWithoutResources", kBaseLimits, "{web: {deploy: {}}}", {},
                  "{deploy: {resources: {limits: {cpus: '2', memory: 512M}}}}", false, false, {}},
        MergeCase{"baseDeployWithoutResources", "{web: {deploy: {}}}",
                  "{web: {deploy: {resources: {limits: {memory: 1G}}}}}", {},
                  "{deploy: {resources: {limits: {memory: 1G}}}}", false, true, {}},
        MergeCase{"baseResourcesWithoutLimits", "{web: {deploy: {resources: {}}}}",
                  "{web: {deploy: {resources: {limits: {cpus: '1'}}}}}", {},
                  "{deploy: {resources: {limits: {cpus: '1'}}}}", false, true, {}},
        MergeCase{"overrideDeployTagWithoutOverrideDeploy", kBaseLimits, "{web: {image: o}}",
                  {{"web", tagsOf({{"deploy", ComposeTag::override}})}}, "{image: o}", false, false, {}},
        MergeCase{"overrideDeployTagTakesDeployWhole", kBaseLimits,
                  "{web: {deploy: {resources: {limits: {memory: 1G}}}}}",
                  {{"web", tagsOf({{"deploy", ComposeTag::override}})}},
                  "{deploy: {resources: {limits: {memory: 1G}}}}", false, true, {}},
        MergeCase{"resetDeploy", kBaseLimits, "{web: {deploy: {resources: {limits: {memory: 1G}}}}}",
                  {{"web", tagsOf({{"deploy", ComposeTag::reset}})}}, "{}", false, true, {}},
        MergeCase{"healthcheckReplacedWhole", "{web: {healthcheck: {test: [CMD, a], interval: 30s, retries: 3}}}",
                  "{web: {healthcheck: {test: [CMD, b]}}}", {}, "{healthcheck: {test: [CMD, b]}}", false, false,
                  {}},
        MergeCase{"serviceBlockFromOverrideFirst", "{web: {x-mirn: {createDirectories: [b]}, image: b}}",
                  "{web: {x-mirn: {createDirectories: [o]}}}",
                  {{"web", tagsOf({{"image", ComposeTag::reset}})}}, "{x-mirn: {createDirectories: [o]}}", false,
                  false, {}},
        MergeCase{"tagsOnlyNameIsNoService", "{db: {image: d}}", "{}",
                  {{"web", tagsOf({{"image", ComposeTag::reset}})}}, std::nullopt, false, false, {}}));

// A name is a service when either document has it. A name that appears just in the tags, like
// ghost here, is not, but its tags stay readable through the introspection query.
TEST(MergedCompose, ServicesAreTheUnionOfBothDocuments) {
  const MergedCompose merged(servicesFromYaml("{web: {image: b}, db: {image: d}}"),
                             servicesFromYaml("{web: {image: o}, extra: {user: x}}"),
                             {{"ghost", tagsOf({{"image", ComposeTag::reset}})}});
  std::vector<std::string> names;
  // The map has to yield the names already sorted, since the vector is compared as it is.
  for (const auto& entry : merged.services()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"db", "extra", "web"}));
  const MergedComposeService web = merged.services().at("web");
  // A merged service keeps both of its sources unmerged beside the result, so a caller can still
  // tell where a value came from.
  EXPECT_EQ(web.base(), servicesFromYaml("{web: {image: b}}").services().at("web"));
  EXPECT_EQ(web.overrideService(), servicesFromYaml("{web: {image: o}}").services().at("web"));
  // A service without an entry in the tag map reads as one with no tags set, not as an error.
  EXPECT_EQ(web.tags(), ServicePropertyTags());
  // A service found in the override alone has no base side, which is an empty optional rather than
  // an empty service.
  EXPECT_EQ(merged.services().at("extra").base(), std::nullopt);
  EXPECT_TRUE(merged.overrideTagsForIntrospection().contains("ghost"));
  EXPECT_EQ(merged.base(), servicesFromYaml("{web: {image: b}, db: {image: d}}"));
}

// The reset tag on web's environment is there to show that these queries ignore tags: A still
// counts as overridden.
TEST(MergedCompose, EnvironmentQueriesReadOnlyTheOverride) {
  const MergedCompose merged(
      servicesFromYaml("{web: {environment: {BASE: b}}}"),
      servicesFromYaml("{web: {environment: {A: '1', GONE: ~}}, db: {environment: {B: '2'}}, bare: {}}"),
      {{"web", tagsOf({{"environment", ComposeTag::reset}})}});
  EXPECT_TRUE(merged.isEnvOverridden("web", "A"));
  // GONE has a null value in the override. That makes it a removal and not an override, and A
  // below is the reverse case.
  EXPECT_FALSE(merged.isEnvOverridden("web", "GONE"));
  EXPECT_FALSE(merged.isEnvOverridden("web", "BASE"));
  // Variable names are matched with their letter case.
  EXPECT_FALSE(merged.isEnvOverridden("web", "a"));
  EXPECT_TRUE(merged.isEnvRemoved("web", "GONE"));
  EXPECT_FALSE(merged.isEnvRemoved("web", "A"));
  // An unknown service gives false here and an empty map below, so callers need no check for the
  // name first.
  EXPECT_FALSE(merged.isEnvRemoved("missing", "GONE"));
  EXPECT_EQ(merged.overrideEnvVars("missing"), Env{});
  EXPECT_EQ(merged.overrideEnvVars("bare"), Env{});

  std::vector<OverrideEnvVar> all = merged.allOverrideEnvVars();
  // Sorting by service and then by name frees the test from the order in which the list is
  // returned. GONE stays out of the result because a removal has no value, and bare contributes
  // nothing.
  std::sort(all.begin(), all.end(), [](const OverrideEnvVar& a, const OverrideEnvVar& b) {
    return std::tie(a.serviceName, a.name) < std::tie(b.serviceName, b.name);
  });
  EXPECT_EQ(all, (std::vector<OverrideEnvVar>{{"db", "B", "2"}, {"web", "A", "1"}}));
}

// This record and the next differ in id, name, version, autoStart and notices, so a merge that
// mixed fields of the two would match neither.
const std::string kInstance =
    "{id: I, name: N, templateId: t, templateVersion: '1', createdAt: 2025-01-02T03:04:05Z, autoStart: false, "
    "dismissedNoticeIds: []}";
const std::string kOtherInstance =
    "{id: J, name: M, templateId: t, templateVersion: '2', createdAt: 2025-01-02T03:04:05Z, autoStart: true, "
    "dismissedNoticeIds: [n]}";

// The top-level blocks, as YAML or empty when a document has none.
struct BlockCase {
  std::string name;
  std::string base;
  std::string overrides;
  std::string merged;
  // Lists just the variables that have a value after the merge. KEEP declares a length but no
  // value, so it appears in the merged block and not here.
  Env values;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockMerge : public testing::TestWithParam<BlockCase> {};

// The text goes directly after its key, so it has to be a flow mapping. Empty text leaves the key
// out, which means no block, while {} gives a block with nothing in it; the rows neither and
// emptyBlocks rely on the difference.
MirnCompose documentWithBlock(const std::string& block) {
  return fromYaml<MirnCompose>("services: {}\n" + (block.empty() ? "" : "x-mirn: " + block + "\n"));
}

TEST_P(BlockMerge, GivesTheBlockAndTheVariableValues) {
  const BlockCase& c = GetParam();
  const MergedCompose merged(documentWithBlock(c.base), documentWithBlock(c.overrides), {});
  EXPECT_EQ(merged.xMirn(), documentWithBlock(c.merged).xMirn());
  EXPECT_EQ(merged.resolvedVariableValues(), c.values);
}

// Variables merge field by field. For S the base has length 8 and value old, the override length
// 16 and value new: the result takes 16 and new and keeps the base's source and description.
// Variables known to one side are kept as they are. The instance record is not merged but taken
// whole, from the override first and otherwise from the base.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockMerge,
    testing::Values(
        BlockCase{"neither", "", "", "", {}},
        BlockCase{"baseOnly", "{variables: {A: {value: a}, B: {source: userProvided}}}", "",
                  "{variables: {A: {value: a}, B: {source: userProvided}}}", {{"A", "a"}}},
        BlockCase{"overrideOnly", "", "{instance: " + kInstance + ", variables: {A: {value: a}}}",
                  "{instance: " + kInstance + ", variables: {A: {value: a}}}", {{"A", "a"}}},
        BlockCase{"overrideCompletesTheDeclaration",
                  "{variables: {TITLE: {source: userProvided, displayName: Title}, KEEP: {length: 8}}}",
                  "{instance: " + kInstance + ", variables: {TITLE: {value: Hi}, NEW: {value: n}}}",
                  "{instance: " + kInstance +
                      ", variables: {TITLE: {source: userProvided, displayName: Title, value: Hi}, "
                      "KEEP: {length: 8}, NEW: {value: n}}}",
                  {{"TITLE", "Hi"}, {"NEW", "n"}}},
        BlockCase{"overrideFieldsWin",
                  "{variables: {S: {source: generatedSecret, length: 8, description: d, value: old}}}",
                  "{variables: {S: {length: 16, value: new}}}",
                  "{variables: {S: {source: generatedSecret, length: 16, description: d, value: new}}}",
                  {{"S", "new"}}},
        BlockCase{"baseInstanceWhenOverrideHasNone", "{instance: " + kInstance + "}", "{variables: {A: {value: a}}}",
                  "{instance: " + kInstance + ", variables: {A: {value: a}}}", {{"A", "a"}}},
        BlockCase{"overrideInstanceFirst", "{instance: " + kInstance + "}", "{instance: " + kOtherInstance + "}",
                  "{instance: " + kOtherInstance + "}", {}},
        BlockCase{"emptyBlocks", "{}", "{}", "{}", {}}));

TEST(MergedCompose, ReadsThroughTheProtocolsWithTheMergedValues) {
  MergedCompose merged(fromYaml<MirnCompose>(readFixture("template-compose.yml")),
                       fromYaml<MirnCompose>(readFixture("override-compose.yml")),
                       {{"web", tagsOf({{"healthcheck", ComposeTag::reset}})}});
  // Changes the merged view after construction, so the summary has to be made after this call. It
  // then shows mem=1024, where the template alone gives mem=512.
  merged.setResourceOverride("web", 1024);
  // The web line has no check= part because its healthcheck is reset; the template alone gives
  // check=90. It also has one port instead of the template's three, since the override's list
  // replaces them.
  EXPECT_EQ(summarize(merged),
            (std::vector<std::string>{"db docker.io/library/postgres:16 ./db=rw env=2 check=30 checks=0",
                                      "web ghcr.io/example/notes:2.4 8081->8080/tcp ./data=rw ./config=ro env=4 "
                                      "mem=1024 checks=1",
                                      "variables=2"}));
  // Values stay text: EMPTY remains an entry, and 0.50 keeps its last zero. The reference to
  // DB_PASSWORD is left as written, although the next check shows that the variable has a value.
  EXPECT_EQ(merged.services().at("web").environment(),
            (Env{{"DATABASE_URL", "postgres://notes:${DB_PASSWORD}@db:5432/notes"},
                 {"EMPTY", ""},
                 {"PORT", "8081"},
                 {"RATIO", "0.50"}}));
  // The value of ADMIN_EMAIL is the four-letter text null. Taking it for a YAML null would drop
  // the variable from this map.
  EXPECT_EQ(merged.resolvedVariableValues(), (Env{{"ADMIN_EMAIL", "null"}, {"DB_PASSWORD", "s3cret"}}));
}

}  // namespace
}  // namespace mirn
