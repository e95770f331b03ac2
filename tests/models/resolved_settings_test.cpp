/*
 * Pins down the derived marks, the JSON form and the decode errors of the resolved port,
 * environment variable and resource limit types, plus the raw values of a change type. Values go
 * through testing::encoded() and testing::decoded(), and the encoded text is mostly compared
 * character by character, so renaming or reordering a key breaks a test. Malformed JSON comes in
 * as DecodeFailureCase parameters, which three fixtures hand to expectDecodeFailure() with the
 * type to decode.
 */
#include "models/configuration_change_event.h"
#include "models/resolved_settings.h"

#include <gtest/gtest.h>

#include "coding_test_support.h"

namespace mirn {
namespace {

using testing::DecodeFailureCase;

// Container, name and value are fixed, so a case differs only in the template default and the
// three flags that decide whether a variable is active.
ResolvedEnvironmentVariable variable(std::optional<std::string> templateDefault, bool overridden, bool custom,
                                     bool removed) {
  ResolvedEnvironmentVariable result;
  result.containerName = "web";
  result.name = "PORT";
  result.value = "8080";
  result.templateDefault = std::move(templateDefault);
  result.isOverridden = overridden;
  result.isCustom = custom;
  result.isRemoved = removed;
  return result;
}

TEST(ResolvedEnvironmentVariable, ActiveMarks) {
  struct Case {
    ResolvedEnvironmentVariable variable;
    bool activeByDefault;
    bool active;
  };
  // Removal wins over the other marks: the last row is overridden and custom as well and is still
  // inactive. Without removal, being overridden or custom is enough even with no template default.
  // The fifth row shows that isActiveByDefault() looks at the template alone, since it stays true
  // for a removed variable.
  const Case cases[] = {
      {variable("", false, false, false), false, false},
      {variable(std::nullopt, false, true, false), false, true},
      {variable(std::nullopt, true, false, false), false, true},
      {variable("x", false, false, false), true, true},
      {variable("x", true, false, true), true, false},
      {variable(std::nullopt, true, true, true), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.variable.isActiveByDefault(), c.activeByDefault);
    EXPECT_EQ(c.variable.isActive(), c.active);
  }
}

TEST(ResolvedEnvironmentVariable, IdJoinsContainerAndName) {
  auto v = variable(std::nullopt, false, false, false);
  EXPECT_EQ(v.id(), "web:PORT");
  // The id is a plain join with a colon, with no trimming or escaping. A container name may hold a
  // colon itself, so an id cannot be split back into its parts reliably.
  v.containerName = " a:b ";
  EXPECT_EQ(v.id(), " a:b :PORT");
}

TEST(ResolvedSettings, RoundTrips) {
  // Both empty optionals are left out of the JSON instead of being written as null, and decoding
  // must turn the missing keys back into empty optionals.
  const ResolvedPort port{"web", 80, std::nullopt, ExposedPort::TransportProtocol::udp, std::nullopt, true};
  EXPECT_EQ(testing::encoded(port), R"({"containerName":"web","containerPort":80,"protocol_":"udp","isOverridden":true})");
  EXPECT_EQ(testing::decoded<ResolvedPort>(testing::encoded(port)), port);
  ResolvedPort bound = port;
  bound.hostAddress = "127.0.0.1";
  // The host address comes after isOverridden in the text, although other optional keys such as
  // templateDefault are written before the flags.
  EXPECT_EQ(testing::encoded(bound), R"({"containerName":"web","containerPort":80,"protocol_":"udp","isOverridden":true,)"
                                     R"("hostAddress":"127.0.0.1"})");
  EXPECT_EQ(testing::decoded<ResolvedPort>(testing::encoded(bound)), bound);

  // With the optional fields filled in, this shows the full key order. Flags that are false are
  // still written, which matters because the decoder insists on isRemoved.
  const ResolvedEnvironmentVariable full{"web",  "MODE", "fast", "slow", "Speed", EnvironmentVariableCategory::advanced,
                                         EnvironmentVariableFormat::string, "tuning", true, false, false};
  EXPECT_EQ(testing::encoded(full),
            R"({"containerName":"web","name":"MODE","value":"fast","templateDefault":"slow","description":"Speed",)"
            R"("category":"advanced","format":"string","group":"tuning","isOverridden":true,"isCustom":false,)"
            R"("isRemoved":false})");
  EXPECT_EQ(testing::decoded<ResolvedEnvironmentVariable>(testing::encoded(full)), full);

  // The two memory amounts differ, so mixing them up in one direction would make the comparison
  // fail.
  const ResolvedResourceLimits limits{"db", 512, 1024, true};
  EXPECT_EQ(testing::decoded<ResolvedResourceLimits>(testing::encoded(limits)), limits);
}

// GoogleTest ties parameters to a suite by its class, so a separate fixture per decoded type keeps
// the case lists apart.
class ResolvedPortDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};
class ResolvedEnvironmentDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};
class ResolvedLimitsDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(ResolvedPortDecodeFailure, Fails) { testing::expectDecodeFailure<ResolvedPort>(GetParam()); }
TEST_P(ResolvedEnvironmentDecodeFailure, Fails) {
  testing::expectDecodeFailure<ResolvedEnvironmentVariable>(GetParam());
}
TEST_P(ResolvedLimitsDecodeFailure, Fails) { testing::expectDecodeFailure<ResolvedResourceLimits>(GetParam()); }

// The key has to be spelled with its underscore: "protocol" is no alias, so the first object
// counts as lacking the key. Protocol names are case-sensitive, and "TCP" is reported as corrupt
// data at the key that holds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedPortDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"protocolWithoutUnderscore",
                          R"({"containerName":"w","containerPort":80,"protocol":"tcp","isOverridden":false})",
                          DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"upperCaseProtocol",
                          R"({"containerName":"w","containerPort":80,"protocol_":"TCP","isOverridden":false})",
                          DecodeErrorKind::dataCorrupted, "protocol_"}),
    testing::caseName);

// A missing isRemoved is an error and does not default to false. An unknown category or format
// also fails and is not read as absent, whereas leaving the key out is accepted: the unknownFormat
// object has no category and still gets as far as the format error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedEnvironmentDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"missingIsRemoved",
                          R"({"containerName":"w","name":"A","value":"","isOverridden":false,"isCustom":false})",
                          DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"unknownCategory",
                          R"({"containerName":"w","name":"A","value":"","category":"secret","isOverridden":false,)"
                          R"("isCustom":false,"isRemoved":false})",
                          DecodeErrorKind::dataCorrupted, "category"},
        DecodeFailureCase{"unknownFormat",
                          R"({"containerName":"w","name":"A","value":"","format":"Port","isOverridden":false,)"
                          R"("isCustom":false,"isRemoved":false})",
                          DecodeErrorKind::dataCorrupted, "format"}),
    testing::caseName);

// A byte amount of 1.5 is a number but no integer, so it is a type mismatch and is not cut down to
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedLimitsDecodeFailure,
    ::testing::Values(DecodeFailureCase{"missingTemplateDefault",
                                        R"({"containerName":"w","memoryMB":512,"isOverridden":false})",
                                        DecodeErrorKind::keyNotFound, ""},
                      DecodeFailureCase{"fractionalMemory",
                                        R"({"containerName":"w","memoryMB":1.5,"templateDefaultMemoryMB":1,)"
                                        R"("isOverridden":false})",
                                        DecodeErrorKind::typeMismatch, "memoryMB"}),
    testing::caseName);

// Raw values are the stored spelling, with an underscore where the enumerator has a capital.
// Lookup is exact, and an unknown string gives nullopt where the JSON decoder would report an
// error.
TEST(ConfigurationChangeEvent, ChangeTypeRawValues) {
  using ChangeType = ConfigurationChangeEvent::ChangeType;
  EXPECT_EQ(fromRawValue<ChangeType>("environment_variables"), ChangeType::environmentVariables);
  EXPECT_EQ(rawValue(ChangeType::resources), "resources");
  EXPECT_EQ(fromRawValue<ChangeType>("environmentVariables"), std::nullopt);
  EXPECT_EQ(fromRawValue<ChangeType>("Ports"), std::nullopt);
  // Equality covers the change type too, so events that share an id can still differ.
  EXPECT_NE((ConfigurationChangeEvent{"i", ChangeType::ports}), (ConfigurationChangeEvent{"i", ChangeType::resources}));
}

}  // namespace
}  // namespace mirn
