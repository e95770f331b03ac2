/*
 * Tables of UTF-8 strings pin the text functions: two orderings, normalisation, lower-casing,
 * grapheme clusters, classification, trimming, and the handling of invalid bytes and control
 * characters. Most tests walk a list of inputs with expected results. Clusters, code points and
 * bytes are counted differently throughout, so a change in one unit shows up as a wrong count or a
 * split character.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirn {
namespace {

// UTF-16 would store U+10000 as D800 DC00, which sorts below FFFD; by code point it comes after.
TEST(Unicode, CodePointOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const Case cases[] = {
      {"Web", "api", true},                   // upper case before lower case, not a locale order
      {"api", "Web", false},
      {"caf\u00e9", "cafe\u0301", false},     // precomposed and decomposed é are one place
      {"cafe\u0301", "caf\u00e9", false},
      {"caf\u00e9", "cafz", false},           // é sorts after z
      {"\uFFFD", "\U00010000", true},         // U+10000 after U+FFFD, unlike UTF-16 order
      {"", "a", true},
  };
  // False in both directions means the two strings are equivalent, so a sorted container using
  // this order would treat them as one key.
  for (const auto& c : cases) EXPECT_EQ(codePointLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Unicode, CaseFoldedOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Pairs that differ only in case are listed both ways round and must give false each time; a tie
  // broken by case would make one of them true.
  const Case cases[] = {
      {"alpha", "Beta", true},  // case does not count, unlike code point order
      {"Beta", "alpha", false},
      {"Beta", "gamma", true},
      {"Alpha", "alpha", false},  // equal both ways
      {"alpha", "Alpha", false},
      {"Stra\u00dfe", "STRASSE", false},  // full folding: ß is ss
      {"STRASSE", "Stra\u00dfe", false},
      {"\u00c4pfel", "\u00e4pfel", false},
      {"\uFFFD", "\U00010000", true},  // code points, not UTF-16 units
      {"", "a", true},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(caseFoldedLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Unicode, NfcComposes) { EXPECT_EQ(nfc("cafe\u0301"), "caf\u00e9"); }

TEST(Unicode, LowerCasingIsTheFullRootMapping) {
  struct Case {
    std::string in, out;
  };
  // The result can be longer than the input, and a sigma depends on its neighbours, so mapping one
  // character at a time without context would fail here.
  const Case cases[] = {
      {"ABC", "abc"},
      {"\u0130", "i\u0307"},                      // dotted capital I becomes two code points
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3A", "\u03C3a"},                       // non-final sigma
  };
  for (const auto& c : cases) EXPECT_EQ(lowercased(c.in), c.out) << c.in;
}

TEST(Unicode, GraphemePrefixesKeepClustersWhole) {
  struct Case {
    std::string in;
    std::size_t count;
    std::string out;
  };
  // Two code points and eight bytes, yet one cluster: cutting by either smaller unit would split
  // the flag.
  const std::string flag = "\U0001F1E9\U0001F1EA";  // regional indicators D E
  // A count beyond the end returns the whole text, and zero returns nothing.
  const Case cases[] = {
      {"abc", 2, "ab"},
      {flag + flag, 1, flag},
      {"e\u0301x", 1, "e\u0301"},
      {"ab", 5, "ab"},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixGraphemes(c.in, c.count), c.out) << c.in;
  EXPECT_EQ(graphemeCount(flag + "e\u0301"), 2u);
}

TEST(Unicode, SplitsIntoGraphemeClusters) {
  const std::string flag = "\U0001F1E9\U0001F1EA";
  // The accent joins the "$" before it, even though the pair has no single precomposed character.
  EXPECT_EQ(graphemeClusters("$\u0301a" + flag), (std::vector<std::string>{"$\u0301", "a", flag}));
  EXPECT_TRUE(graphemeClusters("").empty());
}

TEST(Unicode, ClassifiesTheFirstCodePoint) {
  struct Case {
    std::string text;
    bool letter, number;
  };
  // Only the first code point counts. Digits of other scripts and fractions are numbers too, and
  // empty text is neither letter nor number.
  const Case cases[] = {
      {"a", true, false},  {"\u00e9", true, false}, {"\u0416", true, false}, {"7", false, true},
      {"\u0663", false, true}, {"\u00bd", false, true}, {"_", false, false}, {"$", false, false},
      {"\U0001F600", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startsWithLetter(c.text), c.letter) << c.text;
    EXPECT_EQ(startsWithNumber(c.text), c.number) << c.text;
  }
}

TEST(Unicode, TrimsSpaceSeparatorsAndTabsButNotLineBreaks) {
  struct Case {
    std::string in, out;
  };
  // Trimming stops at the first character that is neither a space nor a tab. In " \n a" only the
  // leading space goes, because the line break shields the one behind it.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\u00A0a\u00A0", "a"},
      {"\u3000\ta\t\u3000", "a"},
      {"\na\n", "\na\n"},
      {" \n a", "\n a"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpacesAndTabs(c.in), c.out) << c.in;
}

TEST(Unicode, InvalidUtf8DoesNotCrash) {
  const std::string bad = "a\xFF\xFE";
  EXPECT_EQ(nfc(bad), "a\uFFFD\uFFFD");
  EXPECT_FALSE(lowercased(bad).empty());
  // The letter and the two bad bytes count as one cluster each.
  EXPECT_EQ(graphemeCount(bad), 3u);
}

TEST(Unicode, Utf8ValidityAndLossyDecoding) {
  struct Case {
    const char* what;
    std::string in, lossy;
  };
  const std::string replacement = "\uFFFD";
  // A sequence cut short after a valid beginning yields one replacement: E2 82 gives one. Bytes
  // that can never begin or continue a valid sequence yield one each: 80 cannot follow E0, so E0
  // 80 AF gives three. The two cut-off rows are halves of one emoji, F0 9F 98 80, and decoding
  // them apart gives three replacements, so split input must be joined before decoding.
  const Case cases[] = {
      {"ascii and nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"every length", "\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
      {"highest code point", "\U0010FFFF", "\U0010FFFF"},
      {"stray continuation", "a\x80" "b", "a" + replacement + "b"},
      {"invalid lead bytes", "\xC0\xFF", replacement + replacement},
      {"overlong two bytes", "\xC1\xBF", replacement + replacement},
      {"overlong three bytes", "\xE0\x80\xAF", replacement + replacement + replacement},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", replacement + replacement + replacement + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"truncated at the end", "ab\xE2\x82", "ab" + replacement},
      {"truncated before ascii", "\xF0\x9F\x98z", replacement + "z"},
      {"cut-off first half", "x\xF0\x9F", "x" + replacement},
      {"cut-off second half", "\x98\x80y", replacement + replacement + "y"},
  };
  for (const auto& c : cases) {
    // Text is valid exactly when lossy decoding leaves it unchanged, so one column serves both
    // checks.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.lossy) << c.what;
    EXPECT_EQ(decodeUtf8Lossily(c.in), c.lossy) << c.what;
    EXPECT_TRUE(isValidUtf8(decodeUtf8Lossily(c.in))) << c.what;
  }
}

}  // namespace
}  // namespace mirn

TEST(Unicode, LossyDecodingReplacesInvalidBytesOnly) {
  EXPECT_EQ(mirn::decodeUtf8Lossily("caf\xC3\xA9"), "caf\u00e9");
  // Explicit lengths keep the NUL inside the strings. One bad byte grows into the three bytes of
  // U+FFFD, so 5 bytes become 7.
  EXPECT_EQ(mirn::decodeUtf8Lossily(std::string("a\xFF" "b\0c", 5)), std::string("a\uFFFDb\0c", 7));
}

TEST(Unicode, PrintableTextReplacesControlCharactersAndLineBreaks) {
  EXPECT_EQ(mirn::printableText("caf\xC3\xA9 ok"), "caf\u00e9 ok");
  EXPECT_EQ(mirn::printableText("\x1b]0;title\x07\x1b[2J"), "\uFFFD]0;title\uFFFD\uFFFD[2J");
  // A carriage return and line feed are replaced separately, and tab and DEL count as control
  // characters too.
  EXPECT_EQ(mirn::printableText("a\r\nb\tc\x7F"), "a\uFFFD\uFFFDb\uFFFDc\uFFFD");
  // C2 9B and C2 85 are valid UTF-8 for the control characters U+009B and U+0085, so checking
  // single bytes below 0x20 would miss them. The no-break space stays.
  EXPECT_EQ(mirn::printableText("\xC2\x9B" "1m\xC2\x85\u2028\u2029\xC2\xA0"), "\uFFFD1m\uFFFD\uFFFD\uFFFD\u00a0");
  EXPECT_EQ(mirn::printableText(std::string("\xFF\0", 2)), "\uFFFD\uFFFD");
}
