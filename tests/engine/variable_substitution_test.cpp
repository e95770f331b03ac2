#include "engine/variable_substitution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirn {
namespace {

const std::map<std::string, std::string> kVariables = {{"A", "x"}, {"E", ""}};

TEST(VariableSubstitution, ExpandsReferences) {
  struct Case {
    std::string text, expected;
  };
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
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(*failure, VariableSubstitutionError::missingRequired(c.variable, c.reason)) << c.text;
  }
}

TEST(VariableSubstitution, ErrorTextNamesNeitherVariableNorReason) {
  const auto error = VariableSubstitutionError::missingRequired("SECRET_NAME", "a reason");
  EXPECT_STREQ(error.what(), "The operation could not be completed.");
  EXPECT_NE(error, VariableSubstitutionError::missingRequired("SECRET_NAME", "another"));
}

}  // namespace
}  // namespace mirn
