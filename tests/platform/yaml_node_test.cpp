/*
 * Checks the YAML parser and emitter at the level of nodes: tags, quote styles, positions,
 * aliases, merge keys, limits and errors. Most inputs go through parseOne into a Node tree, which
 * is then inspected or emitted and parsed again. Bad input is expected as a YamlError with a
 * message and a line counted from 1. Several tests build documents that are small as text but
 * large or deep once aliases are expanded, to hold the parser to its bounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/yaml/emit.h"
#include "platform/yaml/parse.h"

namespace mirn::yaml {
namespace {

// A fatal ASSERT cannot be used in a function that returns a value, so a missing root is recorded
// as a failure and a null node lets the caller go on.
Node parseOne(const std::string& text) {
  auto root = parse(text);
  EXPECT_TRUE(root.has_value()) << text;
  return root ? *root : Node::null();
}

// The name becomes part of the gtest test name, so it must be unique and made of letters and
// digits.
struct RoundTripCase {
  std::string name;
  std::string input;
  bool sortKeys;
  std::string expected;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class YamlRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(YamlRoundTrip, EmitsTheExpectedTextAndReadsBackTheSameTree) {
  const RoundTripCase& c = GetParam();
  const Node first = parseOne(c.input);
  const std::string text = emit(first, {.sortKeys = c.sortKeys});
  EXPECT_EQ(text, c.expected);
  const Node second = parseOne(text);
  // Sorting changes the order of the entries, so the trees are compared only without it; emitting
  // a second time must give the same text in both modes.
  if (!c.sortKeys) {
    EXPECT_EQ(second, first);
  }
  EXPECT_EQ(emit(second, {.sortKeys = c.sortKeys}), text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlRoundTrip,
    ::testing::Values(
        RoundTripCase{"tagOnPlainNull", "image: !override ~\n", false, "image: !override ~\n"},
        RoundTripCase{"tagOnQuotedNull", "image: !reset \"~\"\n", false, "image: !reset \"~\"\n"},
        RoundTripCase{"tagOnSequence", "ports: !override\n- 80\n- \"81\"\n", false,
                      "ports: !override\n- 80\n- \"81\"\n"},
        RoundTripCase{"tagOnMapping", "environment: !reset\n  A: b\n", false, "environment: !reset\n  A: b\n"},
        RoundTripCase{"plainAndQuotedNumber", "a: 8080\nb: '8080'\n", false, "a: 8080\nb: '8080'\n"},
        RoundTripCase{"nonAscii", "name: \"caf\xc3\xa9 \xe2\x98\x95\"\n", false, "name: \"caf\\xE9 \\u2615\"\n"},
        RoundTripCase{"sortedNestedMapping", "b:\n  z: 1\n  Y: 2\n  a: 3\nA: []\n_: {}\n", true,
                      "A: []\n_: {}\nb:\n  Y: 2\n  a: 3\n  z: 1\n"},
        RoundTripCase{"literalBlock", "script: |\n  line one\n  line two\n", false,
                      "script: |\n  line one\n  line two\n"},
        RoundTripCase{"keysThatWouldNotReadAsText", "'8080': a\n'true': b\n'': c\n", false,
                      "\"8080\": a\n\"true\": b\n\"\": c\n"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(YamlParse, KeepsTagsStylesAndPositions) {
  const Node root = parseOne("services:\n  web:\n    image: !override 'nginx'\n    user: ~\n");
  const Node* web = root.find("services")->find("web");
  ASSERT_NE(web, nullptr);
  const Node& image = *web->find("image");
  EXPECT_EQ(image.tag(), "!override");
  EXPECT_EQ(image.text(), "nginx");
  EXPECT_EQ(image.style(), ScalarStyle::singleQuoted);
  EXPECT_EQ(image.mark().line, 3u);
  // Columns count from 1 as well: four spaces, "image:" and a space put the tag at column 12. The
  // mark is therefore the start of the tag, not of the quoted text after it.
  EXPECT_EQ(image.mark().column, 12u);
  EXPECT_EQ(web->entries()[0].key, "image");
  EXPECT_EQ(web->entries()[1].key, "user");
}

// A stream without content gives no root at all, which differs from a document holding a null.
TEST(YamlParse, EmptyStreamHasNoRoot) {
  EXPECT_FALSE(parse("").has_value());
  EXPECT_FALSE(parse("# only a comment\n").has_value());
}

TEST(YamlParse, AliasesBecomeCopies) {
  const Node root = parseOne("base: &b {x: 1}\nother: *b\n");
  EXPECT_EQ(*root.find("other"), *root.find("base"));
}

// The mapping's own image: b beats the merged one, and among the merged mappings the earlier wins,
// so user is u from base, not v. Merged entries follow the mapping's own. A quoted '<<' is an
// ordinary key.
TEST(YamlParse, MergeKeysAddTheEntriesAMappingLacks) {
  const Node root = parseOne(
      "x-base: &base {image: a, user: u}\nx-more: &more {user: v, working_dir: /w}\n"
      "web:\n  <<: [*base, *more]\n  image: b\nquoted:\n  '<<': *base\n");
  EXPECT_EQ(emit(*root.find("web")), "image: b\nuser: u\nworking_dir: /w\n");
  EXPECT_NE(root.find("quoted")->find("<<"), nullptr);
}

// One long anchored scalar used many times: each use would copy its text.
TEST(YamlParse, AliasExpansionIsBoundedInBytes) {
  // The document has only about 20,000 nodes, but copying 100,000 bytes for each alias would take
  // some 2 GB, so a bound on nodes alone would not catch it.
  std::string text = "a: &a " + std::string(100'000, 'x') + "\nb: [*a";
  for (int i = 1; i < 20'000; ++i) text += ", *a";
  text += "]\n";
  try {
    parse(text);
    FAIL() << "no error";
  } catch (const YamlError& error) {
    EXPECT_EQ(error.message(), "Document expands past the size limit");
    EXPECT_EQ(error.line(), 2u);
  }
}

// Anchors nested around one long scalar hold it once, not once per anchor.
TEST(YamlParse, NestedAnchorsAroundALongScalar) {
  // One copy per anchor would come to 400 MB for a scalar of 1 MB.
  constexpr int kLevels = 400;
  const std::string scalar(1'000'000, 'x');
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += "&a" + std::to_string(i) + " [";
  text += scalar + std::string(kLevels, ']') + "\n";
  const Node root = parseOne(text);
  const Node* node = &root;
  // The asserts stop the walk before items()[0] could be taken from a node that is no sequence or
  // is empty.
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_TRUE(node->isSequence());
    ASSERT_EQ(node->items().size(), 1u);
    node = &node->items()[0];
  }
  EXPECT_EQ(node->text(), scalar);
}

// The last check goes through two aliases: z holds a copy of x, whose b holds a copy of y, and the
// double quotes of y survive both.
TEST(YamlParse, AnAliasedCollectionIsCopiedWithItsTagsAndStyles) {
  const Node root = parseOne("y: &y \"q\"\nx: &x !override {a: '1', b: [2, *y]}\nz: [*x, *x]\n");
  const Node& z = *root.find("z");
  ASSERT_EQ(z.items().size(), 2u);
  EXPECT_EQ(z.items()[0], *root.find("x"));
  EXPECT_EQ(z.items()[1].tag(), "!override");
  EXPECT_EQ(z.items()[1].find("b")->items()[1].style(), ScalarStyle::doubleQuoted);
}

// messagePart needs only to occur in the message; left empty it matches whatever the parser says,
// and the line alone is checked.
struct ErrorCase {
  std::string name;
  std::string input;
  std::string messagePart;
  std::size_t line;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class YamlParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(YamlParseError, Throws) {
  const ErrorCase& c = GetParam();
  try {
    // The tight limits let small inputs reach them: 100 brackets pass the depth of 64.
    parse(c.input, {.maxDepth = 64, .maxNodes = 1000});
    FAIL() << "no error for " << c.name;
  } catch (const YamlError& error) {
    EXPECT_NE(error.message().find(c.messagePart), std::string::npos) << error.what();
    EXPECT_EQ(error.line(), c.line) << error.what();
  }
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "[";
  for (int i = 0; i < depth; ++i) text += "]";
  return text + "\n";
}

std::string laughs() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 6; ++i) {
    const std::string previous = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + previous;
    text += "]\n";
  }
  return text;
}

// An alias nested inside collections adds the nesting of its anchored node.
std::string deepThroughAliases() {
  const std::string half = "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[";
  const std::string closing(half.size(), ']');
  // The first line alone stays within the depth limit; on the second the brackets around the alias
  // and those of its node add up and pass it.
  return "a: &a " + half + closing + "\nb: " + half + "*a" + closing + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlParseError,
    ::testing::Values(ErrorCase{"duplicateKey", "services:\n  web:\n    image: a\n    image: b\n", "\"image\"", 4},
                    ErrorCase{"secondDocument", "a: 1\n---\nb: 2\n", "second document", 2},
                    ErrorCase{"syntax", "a: [1, 2\n", "", 2}, ErrorCase{"nesting", nested(100), "nests", 1},
                    ErrorCase{"aliasExpansion", laughs(), "expands", 3},
                    ErrorCase{"nestingThroughAlias", deepThroughAliases(), "nests", 2},
                    ErrorCase{"complexKey", "? [a]\n: b\n", "scalar", 1},
                    ErrorCase{"unknownAlias", "a: *nothing\n", "", 1},
                    ErrorCase{"mergeOfAText", "a:\n  <<: text\n", "merge", 2}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Quotes or a tag turn even a null form into something else, the empty one included, and mixed
// case such as nULL is a text.
TEST(YamlIsNull, OnlyUntaggedPlainNullForms) {
  for (const std::string text : {"~", "null", "Null", "NULL", ""}) {
    EXPECT_TRUE(isNull(*parseOne("v: " + text + "\n").find("v"))) << text;
    EXPECT_FALSE(isNull(*parseOne("v: '" + text + "'\n").find("v"))) << text;
    EXPECT_FALSE(isNull(*parseOne("v: \"" + text + "\"\n").find("v"))) << text;
    EXPECT_FALSE(isNull(*parseOne("v: !override " + text + "\n").find("v"))) << text;
  }
  for (const std::string text : {"nULL", "none", "0", "[]", "{}"}) {
    EXPECT_FALSE(isNull(*parseOne("v: " + text + "\n").find("v"))) << text;
  }
}

TEST(YamlEmit, RefusesInvalidUtf8) {
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_THROW(emit(Node::scalar("\xff")), YamlError);
}

}  // namespace
}  // namespace mirn::yaml
