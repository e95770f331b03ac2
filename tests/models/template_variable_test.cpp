/*
 * Checks that TemplateVariable writes only the fields that are set, reads them back equal, and
 * rejects an unknown source.
 */
#include "models/template_variable.h"

#include <gtest/gtest.h>

#include "platform/json_coding.h"

namespace mirn {
namespace {

TemplateVariable decodeVariable(std::string_view json) {
  return decodeJson<TemplateVariable>(json, DateStrategy::iso8601);
}

TEST(TemplateVariable, WritesOnlyPresentFields) {
  struct Case {
    TemplateVariable variable;
    std::string json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.value = "v"}, R"({"value":"v"})"},
      {{VariableSource::generatedSecret, 64, "Key", "Secret key", std::nullopt},
       R"({"source":"generatedSecret","length":64,"displayName":"Key","description":"Secret key"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJson(c.variable, DateStrategy::iso8601), c.json);
    EXPECT_EQ(decodeVariable(c.json), c.variable);
  }
}

// An explicit null reads like a missing key, so the first object equals a default one. A length of
// -5 comes back unchanged, because decoding checks no range, whereas a source outside the known
// names throws.
TEST(TemplateVariable, NullMeansAbsentAndLengthIsKeptAsWritten) {
  EXPECT_EQ(decodeVariable(R"({"source":null,"value":null})"), TemplateVariable{});
  EXPECT_EQ(decodeVariable(R"({"length":-5})").length, -5);
  EXPECT_EQ(decodeVariable(R"({"source":"userProvided"})").source, VariableSource::userProvided);
  EXPECT_THROW(decodeVariable(R"({"source":"generated"})"), DecodeError);
}

}  // namespace
}  // namespace mirn
