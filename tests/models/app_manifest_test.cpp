/*
 * Pins down the JSON form of an app manifest and the lookup tables of the link and category
 * enumerations. Manifest texts go through decodeManifest, and the result is compared as a whole
 * value or expected to throw DecodeError. The minimal case also compares the encoded text exactly,
 * so a changed key order, default or omitted key shows up there. The enumeration tests call the
 * lookup functions directly and share no state with the rest.
 */
#include "models/app_manifest.h"

#include <gtest/gtest.h>

#include "platform/json_coding.h"

namespace mirn {
namespace {

AppManifest decodeManifest(std::string_view json) { return decodeJson<AppManifest>(json, DateStrategy::iso8601); }

TEST(AppManifest, MinimalFileGetsTheDefaultsAndWritesThemBack) {
  const auto manifest = decodeManifest(R"({"id":"notes","name":"Notes","description":"D","icon":"n.png"})");

  const AppManifest expected{.id = "notes",
                             .name = "Notes",
                             .tagline = "",
                             .description = "D",
                             .icon = "n.png",
                             .category = AppCategory::utilities,
                             .tags = {},
                             .features = {},
                             .screenshots = {},
                             .links = {},
                             .webPort = std::nullopt,
                             .webScheme = std::nullopt,
                             .webPath = std::nullopt,
                             .version = "1.0.0"};
  EXPECT_EQ(manifest, expected);
  // Absent webPort, webScheme and webPath get no key, while the empty tagline and the empty lists
  // are written, so four keys read become eleven written.
  EXPECT_EQ(encodeJson(manifest, DateStrategy::iso8601),
            R"({"id":"notes","name":"Notes","tagline":"","description":"D","icon":"n.png","category":"Utilities",)"
            R"("tags":[],"features":[],"screenshots":[],"links":[],"version":"1.0.0"})");
}

TEST(AppManifest, FullManifestRoundTrips) {
  AppManifest manifest = AppManifest::preview();
  manifest.webScheme = "https";
  manifest.webPath = "/admin";
  // An empty label is a value of its own, distinct from an absent one (see DisplayLabels), so this
  // link puts that distinction through the round trip.
  manifest.links.push_back(AppLink{"https://example.com", LinkType::other, ""});
  const auto text = encodeJson(manifest, DateStrategy::iso8601);
  EXPECT_EQ(decodeManifest(text), manifest);
}

TEST(AppManifest, CategoryIsCaseSensitive) {
  // Left open after the category key, so each use appends a value and the closing brace.
  const std::string base = R"({"id":"db","name":"DB","description":"D","icon":"i","category":)";
  EXPECT_EQ(decodeManifest(base + R"("Databases"})").category, AppCategory::databases);
  EXPECT_THROW(decodeManifest(base + R"("databases"})"), DecodeError);
}

TEST(AppManifest, RequiredKeysAndBadLinksFailTheManifest) {
  // In order: no id, no description, a link without a type, a type in the wrong case, an empty
  // url, a url with a space, a port given as text. One bad link fails the whole manifest instead
  // of being dropped from the list.
  const char* cases[] = {
      R"({"name":"N","description":"D","icon":"i"})",
      R"({"id":"x","name":"N","icon":"i"})",
      R"({"id":"x","name":"N","description":"D","icon":"i","links":[{"url":"https://a.example"}]})",
      R"({"id":"x","name":"N","description":"D","icon":"i","links":[{"url":"https://a.example","type":"GitHub"}]})",
      R"({"id":"x","name":"N","description":"D","icon":"i","links":[{"url":"","type":"github"}]})",
      R"({"id":"x","name":"N","description":"D","icon":"i","links":[{"url":"https://a b","type":"github"}]})",
      R"({"id":"x","name":"N","description":"D","icon":"i","webPort":"80"})",
  };
  for (const char* json : cases) EXPECT_THROW(decodeManifest(json), DecodeError) << json;
}

TEST(AppLink, DisplayLabels) {
  struct Case {
    LinkType type;
    std::optional<std::string> label;
    std::string expected;
  };
  // A label that is present wins even when empty; only nullopt falls back to the default of the
  // type.
  const Case cases[] = {
      {LinkType::github, "", ""},
      {LinkType::github, "Code", "Code"},
      {LinkType::github, std::nullopt, "GitHub"},
      {LinkType::other, std::nullopt, "Link"},
      {LinkType::api, std::nullopt, "API Reference"},
      {LinkType::bitbucket, std::nullopt, "Bitbucket"},
  };
  for (const auto& c : cases) EXPECT_EQ((AppLink{"https://x.example", c.type, c.label}.displayLabel()), c.expected);
}

TEST(LinkType, SymbolsAndBrandIcons) {
  // Adding or removing a link type changes this count, so update it together with the enumeration.
  EXPECT_EQ(allCases<LinkType>().size(), 23u);
  // The icon name is "BitBucket" but the display label is "Bitbucket"; the two strings are not
  // interchangeable.
  EXPECT_EQ(brandIconName(LinkType::bitbucket), "BitBucket");
  EXPECT_EQ(brandIconName(LinkType::codeberg), std::nullopt);
  EXPECT_TRUE(hasLocalizableDefaultLabel(LinkType::sourceCode));
  EXPECT_FALSE(hasLocalizableDefaultLabel(LinkType::sourcehut));
  EXPECT_EQ(sfSymbol(LinkType::forum), "bubble.left.and.text.bubble.right");
  EXPECT_EQ(rawValue(LinkType::sourceCode), "sourceCode");
  EXPECT_EQ(fromRawValue<LinkType>("SourceCode"), std::nullopt);
}

TEST(AppCategory, RawValuesAndIcons) {
  EXPECT_EQ(rawValue(AppCategory::monitoring), "Monitoring");
  EXPECT_EQ(icon(AppCategory::monitoring), "chart.xyaxis.line");
  EXPECT_EQ(allCases<AppCategory>().front(), AppCategory::documents);
  EXPECT_EQ(fromRawValue<AppCategory>("media"), std::nullopt);
}

}  // namespace
}  // namespace mirn
