/*
 * Runs substituteVariables over tables of input and expected text, then over inputs that must
 * throw, then over deep and long nesting. The tests share only the constant map kVariables, so
 * they can run in any order. Failures are compared as whole VariableSubstitutionError values, and
 * the last test pins down what such an error shows in its message.
 */
#include "engine/variable_substitution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirn {
namespace {

// Gives the three states the operators tell apart: A is set, E is set but empty, and U, used
// throughout the tables, is absent. With a colon an empty value counts as missing, so "${E:-d}"
// gives "d" while "${E-d}" gives "".
const std::map<std::string, std::string> kVariables = {{"A", "x"}, {"E", ""}};

TEST(VariableSubstitution, ExpandsReferences) {
  struct Case {
    std::string text, expected;
  };
  // A bare name runs as far as it can: "$A_1" looks up the absent A_1 and gives "", while "$A-1"
  // stops at "-" and gives "x-1". "$$" yields one "$" and what follows stays literal. An unclosed
  // "${" is kept as text, yet the rest is still expanded, so "${A $A" gives "${A x".
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"$A", "x"},
      {"${A}", "x"},
      {"$U", ""},
      {"${U}", ""},
      {"$A_1", ""},
      {"$A-1", "x-1"},
      {"$A\u00e9", ""},
      {"$$A", "$A"},
      {"$${A}", "${A}"},
      {"a$", "a$"},
      {"$1", "$1"},
      {"$ A", "$ A"},
      {"$-A", "$-A"},
      {"${U:-d}", "d"},
      {"${U-d}", "d"},
      {"${E:-d}", "d"},
      {"${E-d}", ""},
      {"${A:-d}", "x"},
      {"${A:+y}", "y"},
      {"${E:+y}", ""},
      {"${E+y}", "y"},
      {"${U+y}", ""},
      {"${E?m}", ""},
      {"${U:-${A}}", "x"},
      {"${U:-$$}", "$"},
      {"${U:-{a}}", "{a}"},
      {"${A", "${A"},
      {"${A $A", "${A x"},
      {"${}", ""},
      {"${1A}", ""},
      {"${A:x}", ""},
      {"${A!x}", ""},
      {"${A:}", ""},
      {"${A:-${U:?inner}}", "x"},
      // A "$" joined by a combining mark is not a "$".
      {"$\u0301A", "$\u0301A"},
      {"$\u0301{A}", "$\u0301{A}"},
      // A name ends at a character that is neither letter, number nor "_".
      {"$A\U0001F600", "x\U0001F600"},
      {"${A}\U0001F600", "x\U0001F600"},
      {"$\u00e9t\u00e9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(substituteVariables(c.text, kVariables), c.expected) << c.text;
}

TEST(VariableSubstitution, UnsatisfiedRequiredVariablesFail) {
  struct Case {
    std::string text, variable, reason;
  };
  // The reason is itself expanded before it is reported, so "reason $A" arrives as "reason x". An
  // error raised inside a default that is needed passes out unchanged, with the inner variable and
  // reason.
  const Case cases[] = {
      {"${U:?need U}", "U", "need U"},
      {"${E:?m}", "E", "m"},
      {"${U?}", "U", ""},
      {"${U:-${U:?inner}}", "U", "inner"},
      {"${U?reason $A}", "U", "reason x"},
  };
  for (const Case& c : cases) {
    std::optional<VariableSubstitutionError> failure;
    try {
      substituteVariables(c.text, kVariables);
    } catch (const VariableSubstitutionError& error) {
      failure = error;
    }
    // Stops before the dereference below, which needs a caught error.
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(*failure, VariableSubstitutionError::missingRequired(c.variable, c.reason)) << c.text;
  }
}

// Two levels give "${U:-${U:-x}}". Since U is absent, each level needs its default, so the
// expansion has to go all the way down to "x".
std::string nestedDefaults(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "${U:-";
  return text + "x" + std::string(levels, '}');
}

TEST(VariableSubstitution, NestingIsBoundedAt64Levels) {
  EXPECT_EQ(substituteVariables(nestedDefaults(64), kVariables), "x");
  for (const std::size_t levels : {std::size_t{65}, std::size_t{2'000}}) {
    try {
      substituteVariables(nestedDefaults(levels), kVariables);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the second depth is still tried.
      ADD_FAILURE() << levels;
    } catch (const VariableSubstitutionError& error) {
      EXPECT_EQ(error, VariableSubstitutionError::nestedTooDeep());
      EXPECT_STREQ(error.what(), "Variable references nested deeper than 64 levels");
    }
  }
  // A word that is not used is not expanded, however deep it nests.
  EXPECT_EQ(substituteVariables("${A:-" + nestedDefaults(65) + "}", kVariables), "x");
}

// Each level of nesting reads the text once: 12 KB of nested references,
// well inside the bound, then unmatched braces, which are ordinary text.
TEST(VariableSubstitution, LongNestedTextsAreReadOnce) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "${U:-";
  text += std::string(12'000, 'y') + std::string(60, '}');
  EXPECT_EQ(substituteVariables(text, kVariables), std::string(12'000, 'y'));
  // 6,000 openings with no closing brace make 12,000 characters that must come back unchanged.
  std::string unmatched;
  for (int i = 0; i < 6'000; ++i) unmatched += "${";
  EXPECT_EQ(substituteVariables(unmatched, kVariables), unmatched);
}

TEST(VariableSubstitution, ErrorTextNamesNeitherVariableNorReason) {
  const auto error = VariableSubstitutionError::missingRequired("SECRET_NAME", "a reason");
  EXPECT_STREQ(error.what(), "The operation could not be completed.");
  // The reason takes part in equality although what() hides it; UnsatisfiedRequiredVariablesFail
  // depends on that to check both fields.
  EXPECT_NE(error, VariableSubstitutionError::missingRequired("SECRET_NAME", "another"));
}

}  // namespace
}  // namespace mirn
