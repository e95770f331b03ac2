/*
 * Checks how notice elements are resolved against environment variables and how notices are read
 * from and written to JSON. Resolving a source field yields a plain field with the same label and
 * the text found, or an em dash when there is none; other elements pass through unchanged. The
 * resolution tests share the constant kEnvironment. The coding tests go through the shared decode
 * and encode helpers, so both directions use one date strategy.
 */
#include "models/app_notice.h"

#include <gtest/gtest.h>

#include "coding_test_support.h"

namespace mirn {
namespace {

using Element = NoticeElement;
using Position = FieldSourcePosition;

ResolvedEnvironmentVariable variable(std::string container, std::string name, std::string value) {
  ResolvedEnvironmentVariable result;
  result.containerName = std::move(container);
  result.name = std::move(name);
  result.value = std::move(value);
  result.isRemoved = true;  // marks play no part in resolution
  return result;
}

// Order matters: URL occurs in both web and db, and a lookup without a container takes the first
// entry. With the first two swapped, the third case below would give "db-value".
const std::vector<ResolvedEnvironmentVariable> kEnvironment = {
    variable("web", "URL", "alpha:beta:gamma"),
    variable("db", "URL", "db-value"),
    variable("web", "EMPTY", ""),
    variable("web", "LEADING", "::alpha"),
    variable("web", "TRAILING", "alpha:"),
    variable("web", "PLAIN", "alpha"),
    variable("web", "ONLY", ":::"),
};

TEST(NoticeElement, ResolvesSourceFields) {
  struct Case {
    Element::SourceField field;
    std::string expected;
  };
  // A split needs both a non-empty separator and a position; otherwise the whole value is used.
  // The value is cut once, with empty pieces skipped: "alpha:beta:gamma" at ":" gives "alpha" for
  // first and "beta:gamma" for last, not "gamma". A single piece serves both positions, as
  // "::alpha" and "alpha:" show. ":::" leaves no piece, so it comes back whole. An unknown
  // container is not replaced by another one, and names match by exact case.
  const Case cases[] = {
      {{"L", "MISSING", std::nullopt, std::nullopt, std::nullopt}, "\u2014"},
      {{"L", "URL", "cache", std::nullopt, std::nullopt}, "\u2014"},
      {{"L", "URL", std::nullopt, std::nullopt, std::nullopt}, "alpha:beta:gamma"},
      {{"L", "URL", "db", std::nullopt, std::nullopt}, "db-value"},
      {{"L", "url", std::nullopt, std::nullopt, std::nullopt}, "\u2014"},
      {{"L", "EMPTY", std::nullopt, ":", Position::first}, "\u2014"},
      {{"L", "URL", "web", ":", Position::first}, "alpha"},
      {{"L", "URL", "web", ":", Position::last}, "beta:gamma"},
      {{"L", "LEADING", std::nullopt, ":", Position::first}, "alpha"},
      {{"L", "LEADING", std::nullopt, ":", Position::last}, "alpha"},
      {{"L", "TRAILING", std::nullopt, ":", Position::first}, "alpha"},
      {{"L", "TRAILING", std::nullopt, ":", Position::last}, "alpha"},
      {{"L", "PLAIN", std::nullopt, ":", Position::last}, "alpha"},
      {{"L", "ONLY", std::nullopt, ":", Position::first}, ":::"},
      {{"L", "URL", "web", ":", std::nullopt}, "alpha:beta:gamma"},
      {{"L", "URL", "web", std::nullopt, Position::first}, "alpha:beta:gamma"},
      {{"L", "URL", "web", "", Position::first}, "alpha:beta:gamma"},
      {{"L", "URL", "web", "beta", Position::last}, ":gamma"},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the comma inside the braces from splitting the macro argument.
    EXPECT_EQ(Element{c.field}.resolved(kEnvironment), (Element{Element::Field{"L", c.expected}}))
        << c.field.envVar << " " << c.field.separator.value_or("-");
  }
}

TEST(AppNotice, ResolutionKeepsEverythingButSourceFields) {
  const AppNotice notice{"n", "Title",
                         {Element{Element::Text{"t"}}, Element{Element::Field{"F", "v"}},
                          Element{Element::SourceField{"S", "PLAIN", std::nullopt, std::nullopt, std::nullopt}}},
                         AppNotice::NoticeStyle::warning};
  const AppNotice expected{"n", "Title",
                           {Element{Element::Text{"t"}}, Element{Element::Field{"F", "v"}},
                            Element{Element::Field{"S", "alpha"}}},
                           AppNotice::NoticeStyle::warning};
  // Id, title, style and element order must survive; only the third element changes, from a source
  // field on PLAIN to a field holding "alpha".
  EXPECT_EQ(notice.resolvingSourceFields(kEnvironment), expected);

  const AppNotice empty{"e", "Empty", {}, AppNotice::NoticeStyle::info};
  EXPECT_EQ(empty.resolvingSourceFields(kEnvironment), empty);
  EXPECT_EQ(AppNotice::withMessage("m", "T", "hello", AppNotice::NoticeStyle::info).elements,
            std::vector<Element>{Element{Element::Text{"hello"}}});
}

TEST(NoticeElement, Decoding) {
  struct Case {
    std::string json;
    Element expected;
    std::string reencoded;
  };
  // A non-null source decides for a source field, and the value beside it is lost when written
  // back. A null source counts as absent, so value is used. Keys may arrive in any order but are
  // written in a fixed one.
  const Case cases[] = {
      {R"({"type":"field","label":"L","source":"X","value":"V"})",
       Element{Element::SourceField{"L", "X", std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"field","label":"L","source":"X"})"},
      {R"({"type":"field","label":"L","source":null,"value":"V"})", Element{Element::Field{"L", "V"}},
       R"({"type":"field","label":"L","value":"V"})"},
      {R"({"type":"text","content":"C"})", Element{Element::Text{"C"}}, R"({"type":"text","content":"C"})"},
      {R"({"position":"last","separator":":","container":"web","source":"X","label":"L","type":"field"})",
       Element{Element::SourceField{"L", "X", "web", ":", Position::last}},
       R"({"type":"field","label":"L","source":"X","container":"web","separator":":","position":"last"})"},
  };
  for (const auto& c : cases) {
    const auto element = testing::decoded<Element>(c.json);
    EXPECT_EQ(element, c.expected) << c.json;
    EXPECT_EQ(testing::encoded(element), c.reencoded);
  }
}

TEST(NoticeElement, UnknownTypeFailsWithItsOwnMessage) {
  const auto error = testing::decodeFailure<AppNotice>(R"({"id":"n","title":"T","style":"info",)"
                                                       R"("elements":[{"type":"text","content":"x"},{"type":"note"}]})");
  // The lines below dereference the optional, so the test must stop here when decoding succeeded.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), DecodeErrorKind::dataCorrupted);
  // The path ends at the element and not at its type key, unlike the path for an unknown style or
  // position.
  EXPECT_EQ(error->codingPath(), "elements[1]");
  EXPECT_EQ(error->description(), "Unknown notice element type: 'note'. Expected 'text' or 'field'.");
}

// Inside mirn, plain testing means mirn::testing, so the GoogleTest names need the leading colons.
class NoticeDecodeFailure : public ::testing::TestWithParam<testing::DecodeFailureCase> {};

TEST_P(NoticeDecodeFailure, Fails) { testing::expectDecodeFailure<AppNotice>(GetParam()); }

// A missing key is reported at the object that lacks it, so the path is empty at the top level and
// "elements[0]" inside the first element. A value that is present but unknown is reported at its
// own key, as in "elements[0].position".
INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeDecodeFailure,
    ::testing::Values(
        testing::DecodeFailureCase{"missingStyle", R"({"id":"n","title":"T","elements":[]})",
                                   DecodeErrorKind::keyNotFound, ""},
        testing::DecodeFailureCase{"unknownStyle", R"({"id":"n","title":"T","elements":[],"style":"Info"})",
                                   DecodeErrorKind::dataCorrupted, "style"},
        testing::DecodeFailureCase{"fieldWithoutValue",
                                   R"({"id":"n","title":"T","elements":[{"type":"field","label":"L"}],"style":"info"})",
                                   DecodeErrorKind::keyNotFound, "elements[0]"},
        testing::DecodeFailureCase{"textWithoutContent",
                                   R"({"id":"n","title":"T","elements":[{"type":"text"}],"style":"info"})",
                                   DecodeErrorKind::keyNotFound, "elements[0]"},
        testing::DecodeFailureCase{
            "unknownPosition",
            R"({"id":"n","title":"T","elements":[{"type":"field","label":"L","source":"S","position":"middle"}],)"
            R"("style":"info"})",
            DecodeErrorKind::dataCorrupted, "elements[0].position"}),
    testing::caseName);

TEST(AppNotice, RoundTrips) {
  const AppNotice notice{"n", "T", {Element{Element::Text{"x"}}}, AppNotice::NoticeStyle::warning};
  // Comparing the text as well as the round trip fixes the key order, with style after elements,
  // which a round trip alone would not notice.
  EXPECT_EQ(testing::encoded(notice), R"({"id":"n","title":"T","elements":[{"type":"text","content":"x"}],"style":"warning"})");
  EXPECT_EQ(testing::decoded<AppNotice>(testing::encoded(notice)), notice);
}

}  // namespace
}  // namespace mirn
