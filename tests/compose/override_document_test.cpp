/*
 * Checks how an override, a compose model plus a map of property tags per service, is written as
 * YAML text and read back. The table cases build such a value, encode it, look for one expected
 * line and decode the text again; a golden text pins the exact form, and a hand-written one shows
 * which tags are picked up. The OverrideTags tests work a layer lower, on parsed yaml::Node trees,
 * where one function puts tags on nodes and its counterpart takes them off into a map. Further
 * tests feed input that has to fail, in decoding or in encoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "compose/merged_compose.h"
#include "compose/override_document.h"
#include "override_support.h"
#include "platform/yaml/parse.h"

namespace mirn {
namespace {

using namespace std::chrono;
using testing_support::fromYaml;
using testing_support::servicesFromYaml;
using testing_support::TagMap;
using testing_support::tagsOf;
using testing_support::toYaml;

// The override comes from a function, not a stored value, so its YAML is parsed inside the running
// test and an exception there is reported against that one case.
struct RoundTripCase {
  std::string name;
  std::function<SerializableOverride()> make;
  // A line the file must hold.
  std::string line;
};

// GoogleTest finds this through argument-dependent lookup, so a failing case shows its name
// instead of the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OverrideFiles : public testing::TestWithParam<RoundTripCase> {};

TEST_P(OverrideFiles, ComeBackUnchanged) {
  const SerializableOverride saved = GetParam().make();
  const std::string text = encodeOverrideDocument(saved);
  // The added newline makes the match run to the end of the line: `ports: !reset ~` would not be
  // satisfied by a longer value. The start is not anchored beyond the indentation that the case
  // spells out.
  EXPECT_NE(text.find(GetParam().line + "\n"), std::string::npos) << text;
  EXPECT_EQ(decodeOverrideDocument(text), saved) << text;
}

// The first argument is a YAML flow mapping of services, without the "services:" key.
SerializableOverride tagged(const std::string& services, TagMap tags) {
  return {servicesFromYaml(services), std::move(tags)};
}

// The ten ordinary service keys plus x-mirn. B has a null value, so these round trips also carry
// an environment entry that removes a variable.
const std::string kServiceWithEveryKey =
    "{image: 'w:1', command: [run, -v], working_dir: /w, user: '0', environment: {A: '1', B: ~}, "
    "volumes: ['./d:/d:ro'], ports: ['80:80'], depends_on: [db], healthcheck: {test: [CMD, x], retries: 2}, "
    "deploy: {resources: {limits: {cpus: '0.50'}}}, x-mirn: {createDirectories: [d]}}";

// A tag needs a node to sit on. Where the service has no value for a tagged key, the encoder
// writes a plain `~` as a placeholder: web with just an image and a reset on ports gives `ports:
// !reset ~`. Decoding must turn that back into a tag with no value, or the comparison with the
// saved override fails.
INSTANTIATE_TEST_SUITE_P(
    Table, OverrideFiles,
    testing::Values(
        RoundTripCase{"resetOnMissingPorts",
                      [] { return tagged("{web: {image: w}}", {{"web", tagsOf({{"ports", ComposeTag::reset}})}}); },
                      "    ports: !reset ~"},
        RoundTripCase{"overrideOnEnvironmentWithARemoval",
                      [] {
                        // The tag belongs to the whole mapping, so it ends its line and the
                        // entries follow below. GONE has to come back as a removal beside the
                        // value KEEP.
                        return tagged("{web: {environment: {KEEP: k, GONE: ~}}}",
                                      {{"web", tagsOf({{"environment", ComposeTag::override}})}});
                      },
                      "    environment: !override"},
        RoundTripCase{"serviceNamedLikeANumber",
                      [] { return tagged("{'8080': {user: u}}", {{"8080", tagsOf({{"user", ComposeTag::reset}})}}); },
                      "    user: !reset u"},
        RoundTripCase{"serviceNamedLikeABoolean",
                      [] {
                        // Written plain, these two names would read as a boolean and a null, so
                        // the keys have to come back as text for the tags to find their services
                        // again.
                        return tagged("{'true': {}, 'null': {}}", {{"true", tagsOf({{"image", ComposeTag::reset}})},
                                                                   {"null", tagsOf({{"deploy", ComposeTag::reset}})}});
                      },
                      "    deploy: !reset ~"},
        RoundTripCase{"tagSetOnAServiceTheOverrideLacked",
                      [] {
                        // The override starts without web. Setting the tag adds an empty web
                        // service to it, which gives the encoder a place to write the tag.
                        MergedCompose merged(servicesFromYaml("{web: {image: b}}"), servicesFromYaml("{}"), {});
                        merged.setPropertyTag("web", "healthcheck", ComposeTag::reset);
                        return merged.overrideForSerialization();
                      },
                      "    healthcheck: !reset ~"},
        RoundTripCase{"quotedTildeIsAText",
                      [] {
                        // Plain `~` is the placeholder for a missing value, so a user whose text
                        // is a tilde must be written in quotes, or it would be lost on reading.
                        return tagged("{web: {user: '~', working_dir: ''}}",
                                      {{"web", tagsOf({{"user", ComposeTag::override},
                                                       {"working_dir", ComposeTag::reset}})}});
                      },
                      "    user: !override \"~\""},
        RoundTripCase{"everyKeyTagged",
                      [] {
                        ServicePropertyTags all;
                        // Even positions in yamlKeys get override and odd ones reset. The expected
                        // `volumes: !reset` line therefore depends on volumes having an odd
                        // position, so reordering that table can break this case. That line comes
                        // from web, whose list follows on the next lines; bare has no volumes and
                        // gets `volumes: !reset ~`.
                        for (std::size_t i = 0; i < ServicePropertyTags::yamlKeys.size(); ++i) {
                          all.setTag(i % 2 ? ComposeTag::reset : ComposeTag::override,
                                     ServicePropertyTags::yamlKeys[i].yamlKey);
                        }
                        return tagged("{web: " + kServiceWithEveryKey + ", bare: {}}", {{"web", all}, {"bare", all}});
                      },
                      "    volumes: !reset"},
        RoundTripCase{"noTags",
                      [] { return tagged("{web: " + kServiceWithEveryKey + "}", {}); },
                      "    working_dir: /w"}));

TEST(OverrideFiles, WithoutTagsHoldTheSortedEncoding) {
  // With an empty tag map, the override encoder must add nothing to the plain encoding of the same
  // model.
  const MirnCompose compose = servicesFromYaml("{web: " + kServiceWithEveryKey + "}");
  EXPECT_EQ(encodeOverrideDocument({compose, {}}), toYaml(compose, true));
}

TEST(OverrideFiles, TagsOfAServiceWithoutAnEntryAreNotWritten) {
  // Tags are written onto service nodes, so those of ghost, which the model lacks, have nowhere to
  // go. This value therefore does not survive the round trip whole: the model comes back equal,
  // the tag map without ghost.
  const SerializableOverride saved = tagged("{web: {}}", {{"web", tagsOf({{"image", ComposeTag::reset}})},
                                                          {"ghost", tagsOf({{"image", ComposeTag::reset}})}});
  const SerializableOverride loaded = decodeOverrideDocument(encodeOverrideDocument(saved));
  EXPECT_EQ(loaded.tags, (TagMap{{"web", tagsOf({{"image", ComposeTag::reset}})}}));
  EXPECT_EQ(loaded.compose, saved.compose);
}

// Sorted keys at every level, the key that a tag added included.
const char* const kGoldenFile = R"(services:
  web:
    environment:
      DEBUG: ~
      EMPTY: ""
      TITLE: "Caf\xE9 \u2014 Bar"
    image: !override web:2
    ports: !reset ~
    user: app
x-mirn:
  instance:
    autoStart: true
    createdAt: 2025-03-01T12:30:45.12Z
    dismissedNoticeIds:
    - a-notice
    - b-notice
    id: 6F9619FF-8B86-D011-B42D-00C04FC964FF
    name: My notes
    templateId: notes
    templateVersion: 2.4.0
  variables:
    SECRET:
      value: s3cret
)";

// Properties, variables and notice ids are supplied out of order here, so the golden text also
// proves the sorting.
TEST(OverrideFiles, HaveAFixedForm) {
  ComposeService web;
  web.setUser("app");
  web.setImage(ImageReference("web:2"));
  web.setEnvironmentMap(EnvironmentVariables({{"TITLE", "Caf\u00e9 \u2014 Bar"}, {"EMPTY", ""}}, {"DEBUG"}));
  // The 120 ms come out as `.12`, without the trailing zero. The notice ids go in as b, a and are
  // written as a, b, yet the decoded value still equals this one, so their order carries no
  // meaning.
  const InstanceMetadata instance{"6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                  "My notes",
                                  "notes",
                                  "2.4.0",
                                  Date{sys_days{2025y / March / 1} + 12h + 30min + 45s + 120ms},
                                  true,
                                  {"b-notice", "a-notice"}};
  const MirnCompose compose({{"web", web}}, ComposeXMirn{instance, {{{"SECRET", TemplateVariable{.value = "s3cret"}}}}});
  const SerializableOverride saved{
      compose, {{"web", tagsOf({{"ports", ComposeTag::reset}, {"image", ComposeTag::override}})}}};
  EXPECT_EQ(encodeOverrideDocument(saved), kGoldenFile);
  EXPECT_EQ(decodeOverrideDocument(kGoldenFile), saved);
}

// Tags stand here in many places, but just the one on the ports of web is to be collected: the
// others are a custom tag, sit below a service property, or belong to x-mirn or a scalar type.
const char* const kHandWritten = R"(services:
  web:
    image: !custom nginx:1
    ports: !override ['80:80']
    deploy:
      resources: !reset
        limits: {memory: 1G}
    x-mirn: !reset {createDirectories: [d]}
  other: {user: !!str 5}
x-mirn: !override {variables: {A: {value: a}}}
)";

TEST(OverrideFiles, CollectOnlyTheTwoTagsOnTheTenKeys) {
  const SerializableOverride loaded = decodeOverrideDocument(kHandWritten);
  EXPECT_EQ(loaded.tags, (TagMap{{"web", tagsOf({{"ports", ComposeTag::override}})}}));
  const ComposeService web = loaded.compose.services().at("web");
  EXPECT_EQ(web.image(), ImageReference("nginx:1"));
  // A tag that is not collected does not affect the value under it: the limits below `!reset` are
  // read as usual.
  EXPECT_EQ(web.deploy()->resources->limits->memory, "1G");
  EXPECT_EQ(web.xMirn()->createDirectories(), std::vector<std::string>{"d"});
  EXPECT_EQ(loaded.compose.xMirn()->variables->at("A").value, "a");
  EXPECT_EQ(loaded.compose.services().at("other").user(), "5");
}

TEST(OverrideTags, ExtractingLeavesEveryOtherTagInTheTree) {
  yaml::Node document = *yaml::parse(kHandWritten);
  // Extraction changes the tree as well as returning the map: the ports node loses its tag, while
  // tags that are not collected stay on their nodes.
  EXPECT_EQ(extractPropertyTags(document), (TagMap{{"web", tagsOf({{"ports", ComposeTag::override}})}}));
  const yaml::Node& web = *document.find("services")->find("web");
  EXPECT_EQ(web.find("ports")->tag(), "");
  EXPECT_EQ(web.find("image")->tag(), "!custom");
  EXPECT_EQ(web.find("deploy")->find("resources")->tag(), "!reset");
  EXPECT_EQ(web.find("x-mirn")->tag(), "!reset");
  EXPECT_EQ(document.find("x-mirn")->tag(), "!override");
  EXPECT_EQ(document.find("services")->find("other")->find("user")->tag(), "tag:yaml.org,2002:str");
}

TEST(OverrideTags, TaggingKeepsStylesAndOrder) {
  yaml::Node document = *yaml::parse("services:\n  web:\n    user: 'u'\n    command: [b, a]\n    image: \"i\"\n");
  // The document has no ports, so applying that tag must add a `~` node, while existing nodes keep
  // their quoting and element order.
  applyPropertyTags(document, {{"web", tagsOf({{"user", ComposeTag::reset}, {"command", ComposeTag::override},
                                               {"ports", ComposeTag::override}})}});
  const yaml::Node& web = *document.find("services")->find("web");
  EXPECT_EQ(web.find("user")->tag(), "!reset");
  EXPECT_EQ(web.find("user")->style(), yaml::ScalarStyle::singleQuoted);
  EXPECT_EQ(web.find("command")->tag(), "!override");
  EXPECT_EQ(web.find("command")->items().at(0).text(), "b");
  EXPECT_EQ(web.find("image")->tag(), "");
  EXPECT_EQ(web.find("ports")->tag(), "!override");
  EXPECT_EQ(web.find("ports")->text(), "~");

  const TagMap extracted = extractPropertyTags(document);
  EXPECT_EQ(extracted.at("web"),
            tagsOf({{"user", ComposeTag::reset}, {"command", ComposeTag::override}, {"ports", ComposeTag::override}}));
  // Extraction takes the tag off the added node but leaves the node itself, which then reads as
  // null.
  EXPECT_TRUE(yaml::isNull(*web.find("ports")));
  EXPECT_EQ(web.find("user")->style(), yaml::ScalarStyle::singleQuoted);
}

TEST(OverrideTags, DocumentsWithoutAServicesMappingAreLeftAlone) {
  const TagMap tags = {{"web", tagsOf({{"image", ComposeTag::reset}})}};
  // In turn: a scalar, a sequence, a mapping without services, services as a list, and web as null
  // or as a list. A tag is applied just where web is a mapping, so even `web: ~` is not turned
  // into one.
  for (const char* text : {"plain", "- a\n", "other: {web: {}}\n", "services: [web]\n", "services: {web: ~}\n",
                           "services: {web: [a]}\n"}) {
    yaml::Node document = *yaml::parse(text);
    const yaml::Node original = document;
    applyPropertyTags(document, tags);
    EXPECT_EQ(document, original) << text;
    EXPECT_TRUE(extractPropertyTags(document).empty()) << text;
    EXPECT_EQ(document, original) << text;
  }
}

// Hostile instance files: a plain number of any length, and a creation date
// beyond what a Date holds, are decode errors, never a crash or another date.
TEST(OverrideFiles, HostileScalarsAreDecodeErrors) {
  for (const std::size_t digits : {std::size_t{20'000}, std::size_t{200'000}}) {
    const std::string text =
        "services:\n  web:\n    healthcheck:\n      test: [CMD, x]\n      retries: " + std::string(digits, '7') + "\n";
    EXPECT_THROW(decodeOverrideDocument(text), DecodeError) << digits;
  }
  for (const std::string year : {"0000", "2300", "4050", "9999"}) {
    std::string text = kGoldenFile;
    // Replaces the four digits of the year and leaves the rest, so 2300 gives
    // 2300-03-01T12:30:45.12Z, the text the error must quote.
    text.replace(text.find("2025-03-01"), 4, year);
    try {
      decodeOverrideDocument(text);
      ADD_FAILURE() << year;
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.kind(), DecodeErrorKind::dataCorrupted) << error.what();
      EXPECT_NE(error.description().find(year + "-03-01T12:30:45.12Z"), std::string::npos) << error.what();
    }
  }
}

TEST(OverrideFiles, FailuresComeFromTheLayersBelow) {
  // A syntax error, a number where a list belongs, a missing services key and an empty text all
  // reach the caller as the same exception type.
  for (const char* text : {"services: [\n", "services: {web: {ports: 80}}\n", "x-mirn: {}\n", ""}) {
    EXPECT_THROW(decodeOverrideDocument(text), DecodeError) << text;
  }
  SerializableOverride withBadText = tagged("{web: {}}", {});
  // The byte 0xFF cannot occur in UTF-8, so the model holds a text that YAML cannot carry. On this
  // path the writer's own YamlError comes through, not a DecodeError.
  withBadText.compose.mutableServices().at("web").setUser(std::string("\xff"));
  EXPECT_THROW(encodeOverrideDocument(withBadText), yaml::YamlError);
}

}  // namespace
}  // namespace mirn
