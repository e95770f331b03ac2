/*
 * Checks how an identifier typed by the user picks one instance from a list, by id, id prefix or
 * name. Each table row gives a list and an identifier, and expects either the id of the match or
 * the kind of the error thrown. A last test looks at the error's text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/engine_connection.h"
#include "sample_instances.h"

namespace mirn::cli {
namespace {

using testing::sampleInstance;

struct MatchCase {
  const char* name;
  std::vector<AppInstance> instances;
  std::string identifier;
  // The id of the match, or the error's kind.
  std::optional<std::string> matchedId;
  // Read only when matchedId is empty, so a row that expects no match at all can leave it out.
  CLIError::Kind error = CLIError::Kind::instanceNotFound;
};

class MatchInstance : public ::testing::TestWithParam<MatchCase> {};

// The return keeps a row that expects a match away from the error check. In the other rows
// ADD_FAILURE is reached only if matchInstance returned instead of throwing.
TEST_P(MatchInstance, PicksOneOrFails) {
  const auto& param = GetParam();
  if (param.matchedId) {
    EXPECT_EQ(matchInstance(param.identifier, param.instances).id, *param.matchedId);
    return;
  }
  try {
    matchInstance(param.identifier, param.instances);
    ADD_FAILURE() << "matched";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.kind(), param.error);
  }
}

// The names are equal but for case and both ids begin with "a1", so "web" and "a1" are ambiguous
// while "a1b" fits one id.
const std::vector<AppInstance> kTwins{sampleInstance("a1b2", "Web"), sampleInstance("a1c3", "web")};

// An exact id wins over a name. Otherwise a way of matching that finds exactly one instance wins
// over one that finds several: "ab" begins both ab1 and ab2 but names only ab2, and "same" names
// q1 and q2 but begins only same9. Names ignore case, id prefixes do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchInstance,
    ::testing::Values(
        MatchCase{"NameOfTwoIsAmbiguous", kTwins, "web", std::nullopt, CLIError::Kind::ambiguousInstance},
        MatchCase{"UniqueIdPrefix", kTwins, "a1b", "a1b2"},
        MatchCase{"SharedIdPrefixIsAmbiguous", kTwins, "a1", std::nullopt, CLIError::Kind::ambiguousInstance},
        MatchCase{"ExactIdBeatsAName", {sampleInstance("x1", "db"), sampleInstance("db", "other")}, "db", "db"},
        MatchCase{"NameIgnoresCase", {sampleInstance("x1", "Docs"), sampleInstance("x2", "Wiki")}, "dOCS", "x1"},
        MatchCase{"OneNameBeatsSeveralPrefixes",
                  {sampleInstance("ab1", "x"), sampleInstance("ab2", "AB")},
                  "ab",
                  "ab2"},
        MatchCase{"UniquePrefixBeatsSeveralNames",
                  {sampleInstance("q1", "same"), sampleInstance("q2", "Same"), sampleInstance("same9", "z")},
                  "same",
                  "same9"},
        // U+0130 lower-cases to "i" and a combining dot above.
        MatchCase{"FullLowerCaseMapping", {sampleInstance("x1", "\u0130stanbul")}, "i\u0307stanbul", "x1"},
        // The empty text begins every id and may be an unnamed instance's name.
        MatchCase{"EmptyMatchesNotTheOnlyInstance", {sampleInstance("x1", "web")}, "", std::nullopt},
        MatchCase{"EmptyMatchesNoneOfSeveral", kTwins, "", std::nullopt},
        MatchCase{"EmptyMatchesNoEmptyName", {sampleInstance("x1", "")}, "", std::nullopt},
        MatchCase{"PrefixIsCaseSensitive", {sampleInstance("abc", "web")}, "AB", std::nullopt},
        MatchCase{"NothingMatches", kTwins, "nope", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The blanks around the name are not trimmed: they keep " Web " from matching either twin, and the
// message shows them.
TEST(CLIErrorText, QuotesTheIdentifierAsTyped) {
  try {
    matchInstance(" Web ", kTwins);
    FAIL();
  } catch (const CLIError& error) {
    EXPECT_STREQ(error.what(), "Instance ' Web ' not found.");
  }
}

}  // namespace
}  // namespace mirn::cli
