/*
 * Checks how per-property tags are set, found by YAML key, cleared and compared, and how tag texts
 * and override documents compare. The table-driven test runs each key with each tag value: it sets
 * the tag through the string key, reads it back, compares the whole struct with one built through
 * a member pointer, and then clears it. Keys outside the table take the same path and must leave
 * the struct unchanged. The other tests build their tag sets with tagsOf and share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compose/compose_tag.h"
#include "compose/serializable_override.h"
#include "compose/service_property_tags.h"
#include "override_support.h"

namespace mirn {
namespace {

using testing_support::servicesFromYaml;
using testing_support::tagsOf;

struct KeyCase {
  std::string yamlKey;
  // The field that the key addresses, or none outside the table.
  std::optional<ComposeTag> ServicePropertyTags::*field;
};

// GoogleTest finds this by argument-dependent lookup. The quotes keep the rows with an empty key
// and with a leading space readable in a failure.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.yamlKey << '"'; }

class TagKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(TagKeys, AddressTheirFieldOnly) {
  const KeyCase& c = GetParam();
  for (const ComposeTag tag : allCases<ComposeTag>()) {
    // A fresh struct for each tag keeps one round's value from hiding a setter that does nothing
    // in the next.
    ServicePropertyTags tags;
    tags.setTag(tag, c.yamlKey);
    EXPECT_EQ(tags.tag(c.yamlKey), c.field ? std::optional(tag) : std::nullopt);
    EXPECT_EQ(tags.hasAnyTag(), c.field != nullptr);
    EXPECT_EQ(ServicePropertyTags::isTaggableKey(c.yamlKey), c.field != nullptr);
    // Comparing the whole struct catches a key that also writes to a second field, which reading
    // the same key back would not show.
    ServicePropertyTags expected;
    if (c.field) expected.*(c.field) = tag;
    EXPECT_EQ(tags, expected);

    // Clearing runs for unknown keys too, where it must have as little effect as setting had.
    tags.setTag(std::nullopt, c.yamlKey);
    EXPECT_EQ(tags, ServicePropertyTags());
    EXPECT_FALSE(tags.hasAnyTag());
  }
}

// The last five rows are near misses: a C++ field name, another letter case, a key without a tag
// field, an empty key and a leading space. They hold the lookup to an exact match, with no
// trimming or case folding.
INSTANTIATE_TEST_SUITE_P(Table, TagKeys,
                         testing::Values(KeyCase{"image", &ServicePropertyTags::image},
                                         KeyCase{"command", &ServicePropertyTags::command},
                                         KeyCase{"working_dir", &ServicePropertyTags::workingDir},
                                         KeyCase{"user", &ServicePropertyTags::user},
                                         KeyCase{"environment", &ServicePropertyTags::environment},
                                         KeyCase{"volumes", &ServicePropertyTags::volumes},
                                         KeyCase{"ports", &ServicePropertyTags::ports},
                                         KeyCase{"depends_on", &ServicePropertyTags::dependsOn},
                                         KeyCase{"healthcheck", &ServicePropertyTags::healthcheck},
                                         KeyCase{"deploy", &ServicePropertyTags::deploy},
                                         KeyCase{"workingDir", nullptr}, KeyCase{"Image", nullptr},
                                         KeyCase{"x-mirn", nullptr}, KeyCase{"", nullptr},
                                         KeyCase{" ports", nullptr}));

TEST(ServicePropertyTags, TableListsTheKeysInFieldOrder) {
  std::string keys;
  // The loop adds a space after each key, so the expected text ends in one. One comparison then
  // pins spelling, order and number of entries.
  for (const auto& entry : ServicePropertyTags::yamlKeys) keys += std::string(entry.yamlKey) + " ";
  EXPECT_EQ(keys, "image command working_dir user environment volumes ports depends_on healthcheck deploy ");
}

TEST(ServicePropertyTags, ClearingOneTagKeepsTheOthers) {
  ServicePropertyTags tags = tagsOf({{"depends_on", ComposeTag::reset}, {"image", ComposeTag::override}});
  tags.setTag(std::nullopt, "depends_on");
  EXPECT_TRUE(tags.hasAnyTag());
  EXPECT_EQ(tags, tagsOf({{"image", ComposeTag::override}}));
}

TEST(ServicePropertyTags, DifferInOneFieldAreUnequal) {
  EXPECT_NE(tagsOf({{"ports", ComposeTag::override}}), tagsOf({{"ports", ComposeTag::reset}}));
  EXPECT_NE(tagsOf({{"ports", ComposeTag::override}}), ServicePropertyTags());
  EXPECT_EQ(ServicePropertyTags(), tagsOf({}));
}

TEST(ComposeTag, RawValuesAreExact) {
  EXPECT_EQ(rawValue(ComposeTag::override), "override");
  EXPECT_EQ(rawValue(ComposeTag::reset), "reset");
  EXPECT_EQ(fromRawValue<ComposeTag>("override"), ComposeTag::override);
  EXPECT_EQ(fromRawValue<ComposeTag>("reset"), ComposeTag::reset);
  // A near miss has to give nullopt rather than a default tag. A caller must therefore strip the
  // exclamation mark of a YAML tag before asking.
  for (const char* other : {"Override", "!reset", "", "RESET", "reset "}) {
    EXPECT_EQ(fromRawValue<ComposeTag>(other), std::nullopt) << other;
  }
}

TEST(SerializableOverride, EqualityCountsEveryTagsEntry) {
  const MirnCompose compose = servicesFromYaml("{web: {image: w}}");
  const SerializableOverride plain{compose, {}};
  EXPECT_EQ(plain, (SerializableOverride{compose, {}}));
  // An entry whose tags are all unset still makes the two unequal: the comparison looks at the map
  // itself, not at its effect on a merge.
  EXPECT_NE(plain, (SerializableOverride{compose, {{"web", ServicePropertyTags()}}}));
  EXPECT_NE(plain, (SerializableOverride{servicesFromYaml("{web: {image: v}}"), {}}));
  EXPECT_NE((SerializableOverride{compose, {{"web", tagsOf({{"image", ComposeTag::reset}})}}}),
            (SerializableOverride{compose, {{"web", tagsOf({{"image", ComposeTag::override}})}}}));
}

}  // namespace
}  // namespace mirn
