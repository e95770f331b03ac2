/*
 * Runs edits on a MergedCompose, built from a base, an override and the override's tags, and
 * checks both sides of the result: what would be saved and what one merged service looks like.
 * Edits must land in the override and its tags and leave the base equal to what was passed in. The
 * tables group the cases into ports, environment, memory limits and tags, and share one test body.
 * Two plain tests at the end cover the instance metadata, which is edited just when the override
 * has an instance of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/merged_compose.h"
#include "override_support.h"

namespace mirn {
namespace {

using testing_support::fromYaml;
using testing_support::servicesFromYaml;
using testing_support::snapshot;
using testing_support::TagMap;
using testing_support::tagsOf;
using Ports = std::vector<PortSpec>;

// A short run of edits on one merged document.
struct EditCase {
  // The tables fill this struct with designated initializers, which must follow the order of the
  // fields. A field left out keeps its default, and the test still compares it: a case without
  // expectedTags asserts that no tag entry remains.
  std::string name;
  std::string base;       // the base's services mapping
  std::string overrides;  // the whole override document
  // The tags go in separately from the override text. The text is decoded as a plain compose
  // model, so a tag belongs here and not in the YAML.
  TagMap tags;
  std::function<void(MergedCompose&)> edits;
  std::string expectedOverride;
  // An entry whose tags are all unset still counts in the comparison, so it differs from having no
  // entry for that service.
  TagMap expectedTags;
  // One merged service afterwards, as YAML, or none when it is no service.
  std::string service = "web";
  std::optional<std::string> merged;
  bool portOverridden = false;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own. The instantiated suites get a prefix, as in Ports/OverrideEdits, so
// the plain tests of the same name further down form a suite apart.
class OverrideEdits : public testing::TestWithParam<EditCase> {};

// Both sides are compared as models decoded from YAML, so key order and quoting in a case do not
// matter. An absent property and an empty one do differ, as `ports: []` against no ports.
TEST_P(OverrideEdits, ChangeTheOverrideAndItsTags) {
  const EditCase& c = GetParam();
  const MirnCompose base = servicesFromYaml(c.base);
  MergedCompose merged(base, fromYaml<MirnCompose>(c.overrides), c.tags);
  c.edits(merged);

  const SerializableOverride saved = merged.overrideForSerialization();
  EXPECT_EQ(saved.compose, fromYaml<MirnCompose>(c.expectedOverride));
  EXPECT_EQ(saved.tags, c.expectedTags);
  EXPECT_EQ(merged.overrideTagsForIntrospection(), c.expectedTags);
  // Guards against an edit that writes through to the base, which would make the change outlast
  // the removal of the override.
  EXPECT_EQ(merged.base(), base);
  // Kept in a local because the iterator and the end() it is compared with must come from one
  // container, which has to outlive both.
  const auto services = merged.services();
  const auto service = services.find(c.service);
  if (c.merged) {
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(service, services.end());
    // The merged service is a read-only view, so its properties are copied into a plain service
    // that can be compared with the decoded one.
    EXPECT_EQ(snapshot(service->second), fromYaml<ComposeService>(*c.merged));
  } else {
    EXPECT_EQ(service, services.end());
  }
  EXPECT_EQ(merged.isPortOverridden(c.service), c.portOverridden);
}

// A base with both limits set, so a case can tell which of the two an edit on the override
// replaces and which still comes from the base.
const std::string kLimits = "{web: {image: b, deploy: {resources: {limits: {cpus: '2', memory: 1G}}}}}";
const TagMap kPortsTagged = {{"web", tagsOf({{"ports", ComposeTag::override}})}};

// Setting ports stores the list together with an override tag, so the new list replaces that of
// the base: 80:80 is gone once 8080:80 and 53/udp are set. An empty list is a real override too
// and gives `ports: []`, not the base's ports. Removal takes away the list and the ports tag
// alone. With a reset on image left over, the merged web still lacks its image, and the tag entry
// disappears just when no other tag is in it. The service itself stays in the override as `{}`.
INSTANTIATE_TEST_SUITE_P(
    Ports, OverrideEdits,
    testing::Values(
        EditCase{.name = "setPortOverrideTagsIt",
                 .base = "{web: {image: b, ports: ['80:80']}}",
                 .overrides = "services: {}",
                 .edits = [](MergedCompose& m) { m.setPortOverride("web", {PortSpec("8080:80"), PortSpec("53/udp")}); },
                 .expectedOverride = "services: {web: {ports: ['8080:80', 53/udp]}}",
                 .expectedTags = kPortsTagged,
                 .merged = "{image: b, ports: ['8080:80', 53/udp]}",
                 .portOverridden = true},
        EditCase{.name = "emptyPortListIsKept",
                 .base = "{web: {image: b, ports: ['80:80']}}",
                 .overrides = "services: {}",
                 .edits = [](MergedCompose& m) { m.setPortOverride("web", {}); },
                 .expectedOverride = "services: {web: {ports: []}}",
                 .expectedTags = kPortsTagged,
                 .merged = "{image: b, ports: []}",
                 .portOverridden = true},
        EditCase{.name = "removePortOverrideKeepsServiceAndOtherTags",
                 .base = "{web: {image: b, ports: ['80:80']}}",
                 .overrides = "services: {web: {ports: ['1:1']}}",
                 .tags = {{"web", tagsOf({{"ports", ComposeTag::override}, {"image", ComposeTag::reset}})}},
                 .edits = [](MergedCompose& m) { m.removePortOverride("web"); },
                 .expectedOverride = "services: {web: {}}",
                 .expectedTags = {{"web", tagsOf({{"image", ComposeTag::reset}})}},
                 .merged = "{ports: ['80:80']}"},
        EditCase{.name = "removePortOverrideDropsTheEmptyEntry",
                 .base = "{web: {image: b}}",
                 .overrides = "services: {web: {ports: ['1:1']}}",
                 .tags = kPortsTagged,
                 .edits = [](MergedCompose& m) { m.removePortOverride("web"); },
                 .expectedOverride = "services: {web: {}}",
                 .merged = "{image: b}"},
        EditCase{.name = "clearPortOverridesWithNothingKept",
                 .base = "{web: {image: b, ports: ['80:80']}, db: {image: d}}",
                 .overrides = "services: {web: {ports: ['1:1']}, db: {ports: ['2:2'], image: x}, "
                              "extra: {ports: ['3:3']}}",
                 .tags = {{"web", tagsOf({{"ports", ComposeTag::override}})},
                          {"db", tagsOf({{"ports", ComposeTag::override}, {"image", ComposeTag::reset}})},
                          {"extra", tagsOf({{"ports", ComposeTag::override}})}},
                 .edits = [](MergedCompose& m) { m.clearPortOverrides({}); },
                 .expectedOverride = "services: {web: {}, db: {image: x}, extra: {ports: ['3:3']}}",
                 .expectedTags = {{"db", tagsOf({{"image", ComposeTag::reset}})},
                                  {"extra", tagsOf({{"ports", ComposeTag::override}})}},
                 .service = "extra",
                 .merged = "{ports: ['3:3']}",
                 .portOverridden = true},
        EditCase{.name = "clearPortOverridesKeepsBaseServicesOnly",
                 .base = "{web: {image: b, ports: ['80:80']}, db: {image: d}}",
                 .overrides = "services: {db: {ports: ['2:2']}}",
                 .tags = {{"db", tagsOf({{"ports", ComposeTag::override}})}},
                 .edits =
                     [](MergedCompose& m) {
                       // The argument is the full set of port overrides to keep. The base has web,
                       // so it gets 8080:80 and the tag; db is not listed and loses both list and
                       // tag; ghost is not in the base, so nothing is created for it. A service
                       // found only in the override, like extra in the case above, keeps its ports
                       // and tag even when the argument is empty, since it has no base ports to
                       // fall back to.
                       m.clearPortOverrides({{"web", {PortSpec("8080:80")}}, {"ghost", {PortSpec("1:1")}}});
                     },
                 .expectedOverride = "services: {web: {ports: ['8080:80']}, db: {}}",
                 .expectedTags = kPortsTagged,
                 .merged = "{image: b, ports: ['8080:80']}",
                 .portOverridden = true}));

// Untagged environments merge by key: an override value wins over the base, and a null entry
// removes the variable. Setting a variable creates the service in the override when it is missing,
// as with new. These edits do not touch the environment's tag. In the last case it is override, so
// adding N leaves a merged environment of N alone, and K from the base is gone.
INSTANTIATE_TEST_SUITE_P(
    Environment, OverrideEdits,
    testing::Values(
        EditCase{.name = "setEnvOverrideAddsAnOverrideOnlyService",
                 .base = "{web: {image: b}}",
                 .overrides = "services: {}",
                 .edits = [](MergedCompose& m) { m.setEnvOverride("new", "K", "v"); },
                 .expectedOverride = "services: {new: {environment: {K: v}}}",
                 .service = "new",
                 .merged = "{environment: {K: v}}"},
        EditCase{.name = "setThenNullifyLeavesARemoval",
                 .base = "{web: {environment: {K: b, L: l}}}",
                 .overrides = "services: {}",
                 .edits =
                     [](MergedCompose& m) {
                       // A variable is either set or removed in the override, so the later call
                       // must displace the earlier one. Here K ends as `~`, which hides the base's
                       // b, while L still comes through.
                       m.setEnvOverride("web", "K", "v");
                       m.nullifyEnvVar("web", "K");
                     },
                 .expectedOverride = "services: {web: {environment: {K: ~}}}",
                 .merged = "{environment: {L: l}}"},
        EditCase{.name = "nullifyThenSetLeavesAValue",
                 .base = "{web: {environment: {K: b, L: l}}}",
                 .overrides = "services: {}",
                 .edits =
                     [](MergedCompose& m) {
                       // The opposite order: the first set has to cancel the removal, and the
                       // second replaces v with w. If the removal stayed behind, the key would be
                       // both set and removed.
                       m.nullifyEnvVar("web", "K");
                       m.setEnvOverride("web", "K", "v");
                       m.setEnvOverride("web", "K", "w");
                     },
                 .expectedOverride = "services: {web: {environment: {K: w}}}",
                 .merged = "{environment: {K: w, L: l}}"},
        EditCase{.name = "removeEnvOverrideEmptiesTheEnvironment",
                 .base = "{web: {environment: {K: b}}}",
                 .overrides = "services: {web: {image: o}}",
                 .edits =
                     [](MergedCompose& m) {
                       // Removing an override also undoes a removal, so K shows the base's b
                       // again. That was the last entry, and the emptied environment is dropped
                       // from the override rather than kept as an empty mapping.
                       m.nullifyEnvVar("web", "K");
                       m.removeEnvOverride("web", "K");
                     },
                 .expectedOverride = "services: {web: {image: o}}",
                 .merged = "{image: o, environment: {K: b}}"},
        EditCase{.name = "removeEnvOverrideKeepsOtherEntries",
                 .base = "{web: {environment: {K: b}}}",
                 .overrides = "services: {web: {environment: {K: v, GONE: ~}}}",
                 .edits = [](MergedCompose& m) { m.removeEnvOverride("web", "K"); },
                 .expectedOverride = "services: {web: {environment: {GONE: ~}}}",
                 .merged = "{environment: {K: b}}"},
        EditCase{.name = "removalsOnMissingServicesCreateNothing",
                 .base = "{web: {image: b, deploy: {resources: {limits: {memory: 1G}}}}}",
                 .overrides = "services: {db: {}}",
                 .edits =
                     [](MergedCompose& m) {
                       // The override has no web, and asking to remove something from it must not
                       // add an empty one. The memory limit from the base is not an override and
                       // stays. The db service exists without an environment and comes out
                       // unchanged.
                       m.removeEnvOverride("web", "K");
                       m.removeResourceOverride("web");
                       m.removeEnvOverride("db", "K");
                     },
                 .expectedOverride = "services: {db: {}}",
                 .merged = "{image: b, deploy: {resources: {limits: {memory: 1G}}}}"},
        EditCase{.name = "environmentEditsLeaveItsTag",
                 .base = "{web: {environment: {K: b}}}",
                 .overrides = "services: {}",
                 .tags = {{"web", tagsOf({{"environment", ComposeTag::override}})}},
                 .edits = [](MergedCompose& m) { m.setEnvOverride("web", "N", "n"); },
                 .expectedOverride = "services: {web: {environment: {N: n}}}",
                 .expectedTags = {{"web", tagsOf({{"environment", ComposeTag::override}})}},
                 .merged = "{environment: {N: n}}"}));

// The amount is written as a number with the suffix M, sign included: 512 gives 512M and -5 gives
// -5M. Setting it replaces the override's limits as a whole, so its cpus of 1.5 is lost. Limits
// merge field by field, so the merged service then shows cpus 2 from the base beside memory 512M.
// Removal drops the whole deploy section from the override but leaves its other properties, such
// as user.
INSTANTIATE_TEST_SUITE_P(
    Memory, OverrideEdits,
    testing::Values(EditCase{.name = "setResourceOverrideDropsTheOverrideCpus",
                             .base = kLimits,
                             .overrides = "services: {web: {deploy: {resources: {limits: {cpus: '1.5', memory: 256M}}}}}",
                             .edits = [](MergedCompose& m) { m.setResourceOverride("web", 512); },
                             .expectedOverride = "services: {web: {deploy: {resources: {limits: {memory: 512M}}}}}",
                             .merged = "{image: b, deploy: {resources: {limits: {cpus: '2', memory: 512M}}}}"},
                    EditCase{.name = "negativeMemoryKeepsItsSign",
                             .base = kLimits,
                             .overrides = "services: {}",
                             .edits = [](MergedCompose& m) { m.setResourceOverride("web", -5); },
                             .expectedOverride = "services: {web: {deploy: {resources: {limits: {memory: -5M}}}}}",
                             .merged = "{image: b, deploy: {resources: {limits: {cpus: '2', memory: -5M}}}}"},
                    EditCase{.name = "removeResourceOverride",
                             .base = kLimits,
                             .overrides = "services: {web: {deploy: {resources: {limits: {memory: 2G}}}, user: u}}",
                             .edits = [](MergedCompose& m) { m.removeResourceOverride("web"); },
                             .expectedOverride = "services: {web: {user: u}}",
                             .merged = "{image: b, user: u, deploy: {resources: {limits: {cpus: '2', memory: 1G}}}}"}));

// A reset drops the property from the merged service, even where the override has a value, and
// that value is still saved. An override tag lets the override's side stand alone, so with no
// image there the base's image vanishes and just user is left. Tagging also adds the service to
// the override if needed. A key outside the table, such as x-mirn, adds no service but leaves an
// entry with no tag set. Keys are case-sensitive: clearing Image does not touch the tag on image.
INSTANTIATE_TEST_SUITE_P(
    Tags, OverrideEdits,
    testing::Values(
        EditCase{.name = "tagOnAServiceTheOverrideLacksAddsTheService",
                 .base = "{web: {image: b, user: u}}",
                 .overrides = "services: {}",
                 .edits = [](MergedCompose& m) { m.setPropertyTag("web", "image", ComposeTag::override); },
                 .expectedOverride = "services: {web: {}}",
                 .expectedTags = {{"web", tagsOf({{"image", ComposeTag::override}})}},
                 .merged = "{user: u}"},
        EditCase{.name = "keyOutsideTheTableLeavesAnEntryWithNoTag",
                 .base = "{web: {image: b}}",
                 .overrides = "services: {}",
                 .edits = [](MergedCompose& m) { m.setPropertyTag("web", "x-mirn", ComposeTag::reset); },
                 .expectedOverride = "services: {}",
                 .expectedTags = {{"web", ServicePropertyTags()}},
                 .merged = "{image: b}"},
        EditCase{.name = "resetEnvironmentKeepsTheOverrideValues",
                 .base = "{web: {environment: {K: b}}}",
                 .overrides = "services: {web: {environment: {K: v}}}",
                 .edits = [](MergedCompose& m) { m.setPropertyTag("web", "environment", ComposeTag::reset); },
                 .expectedOverride = "services: {web: {environment: {K: v}}}",
                 .expectedTags = {{"web", tagsOf({{"environment", ComposeTag::reset}})}},
                 .merged = "{}"},
        EditCase{.name = "clearingTheLastTagDropsTheEntry",
                 .base = "{web: {image: b}}",
                 .overrides = "services: {web: {}}",
                 .tags = {{"web", tagsOf({{"image", ComposeTag::reset}, {"user", ComposeTag::override}})}},
                 .edits =
                     [](MergedCompose& m) {
                       // After the first call the entry still holds the image tag and stays. The
                       // second call empties it, so the entry goes and the base's image is visible
                       // again. The third names a service without an entry and must not create
                       // one.
                       m.clearPropertyTag("web", "user");
                       m.clearPropertyTag("web", "image");
                       m.clearPropertyTag("db", "image");
                     },
                 .expectedOverride = "services: {web: {}}",
                 .merged = "{image: b}"},
        EditCase{.name = "clearingAKeyOutsideTheTableKeepsTheTags",
                 .base = "{web: {image: b}}",
                 .overrides = "services: {web: {}}",
                 .tags = {{"web", tagsOf({{"image", ComposeTag::reset}})}},
                 .edits = [](MergedCompose& m) { m.clearPropertyTag("web", "Image"); },
                 .expectedOverride = "services: {web: {}}",
                 .expectedTags = {{"web", tagsOf({{"image", ComposeTag::reset}})}},
                 .merged = "{}"}));

// The arguments are pasted unquoted into a YAML flow mapping, so name must be a plain word without
// commas or braces, and dismissed must be a whole flow sequence such as `[a, kept]`. The other
// fields are fixed, so two documents differ just in what is passed in.
MirnCompose documentWithInstance(const std::string& name, bool autoStart, const std::string& dismissed) {
  return fromYaml<MirnCompose>("services: {}\nx-mirn:\n  instance: {id: I, name: " + name +
                               ", templateId: t, templateVersion: '1', createdAt: 2025-01-02T03:04:05Z, autoStart: " +
                               (autoStart ? "true" : "false") + ", dismissedNoticeIds: " + dismissed + "}\n");
}

TEST(OverrideEdits, MetadataEditsChangeTheOverridesInstance) {
  // Both documents have an instance, so the different names show which one an edit reaches.
  MergedCompose merged(documentWithInstance("Template", false, "[]"), documentWithInstance("Old", false, "[kept]"),
                       {});
  merged.setAutoStart(true);
  merged.setInstanceName("New");
  merged.dismissNotice("a");
  // Dismissing the same notice twice must leave one entry, next to the one already in the
  // document.
  merged.dismissNotice("a");
  EXPECT_EQ(merged.overrideForSerialization().compose, documentWithInstance("New", true, "[a, kept]"));
  // The merged view shows the override's instance in place of the base's, name and notices
  // included.
  EXPECT_EQ(merged.xMirn(), documentWithInstance("New", true, "[a, kept]").xMirn());
  // Clears the whole list, so kept, which was loaded with the document and not dismissed here,
  // goes as well.
  merged.restoreAllNotices();
  EXPECT_EQ(merged.overrideForSerialization().compose, documentWithInstance("New", true, "[]"));
  EXPECT_EQ(merged.base(), documentWithInstance("Template", false, "[]"));
}

TEST(OverrideEdits, MetadataEditsNeedTheOverridesInstance) {
  // The instance can be missing in two ways: no x-mirn at all, or an x-mirn that holds just
  // variables. In both, the edits must do nothing. Creating an instance would need an id and
  // template data that these calls do not supply.
  for (const std::string overrides : {"services: {}\n", "services: {}\nx-mirn: {variables: {A: {value: a}}}\n"}) {
    const MirnCompose overrideDocument = fromYaml<MirnCompose>(overrides);
    MergedCompose merged(documentWithInstance("Template", false, "[]"), overrideDocument, {});
    merged.setAutoStart(true);
    merged.setInstanceName("New");
    merged.dismissNotice("a");
    merged.restoreAllNotices();
    EXPECT_EQ(merged.overrideForSerialization().compose, overrideDocument);
    ASSERT_TRUE(merged.xMirn());
    // With none in the override, the merged view falls back to the base's instance, which must
    // show no trace of the edits.
    EXPECT_EQ(merged.xMirn()->instance, documentWithInstance("Template", false, "[]").xMirn()->instance);
  }
}

}  // namespace
}  // namespace mirn
