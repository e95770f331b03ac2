/*
 * Fixes the JSON form of HealthCheckConfig and HealthCheckResult and the raw values of
 * HealthCheckType. httpCheck() builds the config that a minimal document decodes to, and with()
 * derives variants from it, so a decoding case states only what differs. Valid documents go
 * through one parameterised test that decodes, compares and round-trips; broken ones go through
 * another that expects an error kind and a key. The closing tests cover key order on output,
 * identity against equality, and the optional output of a result.
 */
#include "models/health_check.h"

#include <gtest/gtest.h>

#include <ostream>

#include "coding_test_support.h"

namespace mirn {
namespace {

using testing::decoded;
using testing::DecodeFailureCase;
using testing::encoded;

// Apart from type and description, these are the values the decoder fills in for absent keys, so a
// changed default has to be changed here too.
HealthCheckConfig httpCheck() {
  return HealthCheckConfig{
      .type = HealthCheckType::http,
      .description = "web",
      .path = std::nullopt,
      .expectedStatus = std::nullopt,
      .followRedirects = true,
      .command = std::nullopt,
      .intervalSeconds = 30,
      .timeoutSeconds = 10,
      .retries = 3,
      .startPeriodSeconds = 60,
  };
}

TEST(HealthCheckType, RawValuesAreCaseSensitive) {
  EXPECT_EQ(rawValue(HealthCheckType::http), "http");
  EXPECT_EQ(rawValue(HealthCheckType::command), "command");
  EXPECT_EQ(fromRawValue<HealthCheckType>("command"), HealthCheckType::command);
  // Matching is exact, without case folding or a fallback value. In a document the same mismatch,
  // such as "Http", surfaces as a dataCorrupted error for the key.
  EXPECT_EQ(fromRawValue<HealthCheckType>("HTTP"), std::nullopt);
  EXPECT_EQ(fromRawValue<HealthCheckType>(""), std::nullopt);
}

struct ConfigDecodeCase {
  friend void PrintTo(const ConfigDecodeCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string json;
  HealthCheckConfig expected;
};

class HealthCheckConfigDecoding : public ::testing::TestWithParam<ConfigDecodeCase> {};

TEST_P(HealthCheckConfigDecoding, DecodesAndRoundTrips) {
  const auto& c = GetParam();
  const auto check = decoded<HealthCheckConfig>(c.json);
  EXPECT_EQ(check, c.expected);
  // Compares decoded values and not text, because encoding writes defaults out and drops nulls, so
  // it need not reproduce the input document.
  EXPECT_EQ(decoded<HealthCheckConfig>(encoded(check)), check);
}

// The config is taken by value, so the change is made to a private copy. The auto parameter makes
// this a template that accepts any callable taking the config by reference.
HealthCheckConfig with(HealthCheckConfig check, auto change) {
  change(check);
  return check;
}

// For optional keys null means the same as absent, while an explicit false or 0 is kept. Decoding
// does not check ranges: 0, -1 and -60 come through as timings, so code that uses them can't
// assume positive numbers. Unknown keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheckConfigDecoding,
    ::testing::Values(
        ConfigDecodeCase{"OnlyTypeAndDescriptionTakeDefaults", R"({"type":"http","description":"web"})", httpCheck()},
        ConfigDecodeCase{"NullsMeanDefaults",
                         R"({"type":"http","description":"web","path":null,"expectedStatus":null,
                             "followRedirects":null,"command":null,"intervalSeconds":null,"timeoutSeconds":null,
                             "retries":null,"startPeriodSeconds":null})",
                         httpCheck()},
        ConfigDecodeCase{"FollowRedirectsFalseKept",
                         R"({"type":"http","description":"web","followRedirects":false})",
                         with(httpCheck(), [](auto& c) { c.followRedirects = false; })},
        ConfigDecodeCase{"ExpectedStatusAndPath",
                         R"({"type":"http","description":"web","path":"/health","expectedStatus":204})",
                         with(httpCheck(),
                              [](auto& c) {
                                c.path = "/health";
                                c.expectedStatus = 204;
                              })},
        ConfigDecodeCase{"CommandCheckWithNoRetries",
                         R"({"type":"command","description":"db","command":["pg_isready","-q"],"retries":0})",
                         with(httpCheck(),
                              [](auto& c) {
                                // Defaults do not depend on the type: a command check still gets
                                // followRedirects true and the 30, 10 and 60 second timings.
                                c.type = HealthCheckType::command;
                                c.description = "db";
                                c.command = std::vector<std::string>{"pg_isready", "-q"};
                                // Zero is a value of its own; an absent key would give 3.
                                c.retries = 0;
                              })},
        ConfigDecodeCase{"NegativeAndZeroTimingsKept",
                         R"({"type":"http","description":"web","intervalSeconds":0,"timeoutSeconds":-1,
                             "startPeriodSeconds":-60,"unknown":"ignored"})",
                         with(httpCheck(),
                              [](auto& c) {
                                c.intervalSeconds = 0;
                                c.timeoutSeconds = -1;
                                c.startPeriodSeconds = -60;
                              })}),
    [](const auto& info) { return info.param.name; });

class HealthCheckConfigDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(HealthCheckConfigDecodeFailure, FailsWithTheKeysError) {
  testing::expectDecodeFailure<HealthCheckConfig>(GetParam());
}

// A required key that is absent gives keyNotFound, while one that is present but null gives
// valueNotFound. Keys are checked in the type's own order, not in document order: in the last case
// the bad retries comes first in the text, yet followRedirects is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheckConfigDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"MissingType", R"({"description":"web"})", DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"NullDescription", R"({"type":"http","description":null})",
                          DecodeErrorKind::valueNotFound, "description"},
        DecodeFailureCase{"CapitalisedType", R"({"type":"Http","description":"web"})",
                          DecodeErrorKind::dataCorrupted, "type"},
        DecodeFailureCase{"TextRetries", R"({"type":"http","description":"web","retries":"3"})",
                          DecodeErrorKind::typeMismatch, "retries"},
        DecodeFailureCase{"SingleTextCommand", R"({"type":"command","description":"db","command":"ls"})",
                          DecodeErrorKind::typeMismatch, "command"},
        DecodeFailureCase{"FirstBadKeyInKeyOrderReported",
                          R"({"retries":"x","followRedirects":"yes","type":"http","description":"web"})",
                          DecodeErrorKind::typeMismatch, "followRedirects"}),
    testing::caseName);

TEST(HealthCheckConfig, EncodesKeysInOrderLeavingOutAbsentOnes) {
  // Absent optionals are left out, not written as null, so path, expectedStatus and command do not
  // appear. Fields holding a default value are written.
  EXPECT_EQ(encoded(httpCheck()),
            R"({"type":"http","description":"web","followRedirects":true,"intervalSeconds":30,)"
            R"("timeoutSeconds":10,"retries":3,"startPeriodSeconds":60})");
  // Filling the three optionals shows their places: path and expectedStatus come before
  // followRedirects, command right after it.
  const auto full = with(httpCheck(), [](auto& c) {
    c.path = "/";
    c.expectedStatus = 200;
    c.command = std::vector<std::string>{"true"};
  });
  EXPECT_EQ(encoded(full),
            R"({"type":"http","description":"web","path":"/","expectedStatus":200,"followRedirects":true,)"
            R"("command":["true"],"intervalSeconds":30,"timeoutSeconds":10,"retries":3,"startPeriodSeconds":60})");
}

TEST(HealthCheckConfig, IdentityIsTheDescriptionWhileEqualityTakesEveryField) {
  const auto a = httpCheck();
  const auto b = with(httpCheck(), [](auto& c) { c.followRedirects = false; });
  EXPECT_NE(a, b);
  // Two configs that differ only in followRedirects share an id, so code that keys on id() will
  // not notice such a change.
  EXPECT_EQ(a.id(), b.id());
}

TEST(HealthCheckResult, OutputIsOptionalEverythingElseRequired) {
  const std::string json =
      R"({"containerName":"web","checkDescription":"ping","checkType":"none","passed":false,)"
      R"("message":"no checks","attempts":0,"duration":0.25})";
  const auto result = decoded<HealthCheckResult>(json);
  EXPECT_EQ(result.containerName, "web");
  EXPECT_EQ(result.checkDescription, "ping");
  // checkType is text here, not a HealthCheckType, so a value such as "none" decodes.
  EXPECT_EQ(result.checkType, "none");
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.message, "no checks");
  EXPECT_EQ(result.output, std::nullopt);
  EXPECT_EQ(result.attempts, 0);
  // 0.25 has an exact binary form, so neither this comparison nor the encoded text needs a
  // tolerance.
  EXPECT_EQ(result.duration, 0.25);
  EXPECT_EQ(encoded(result), json);

  auto withOutput = result;
  // The field holds one newline character, while the raw literal below expects its escaped form, a
  // backslash and an n. When present, output goes between message and attempts.
  withOutput.output = "ok\n";
  EXPECT_EQ(encoded(withOutput),
            R"({"containerName":"web","checkDescription":"ping","checkType":"none","passed":false,)"
            R"("message":"no checks","output":"ok\n","attempts":0,"duration":0.25})");

  const auto missingAttempts = testing::decodeFailure<HealthCheckResult>(
      R"({"containerName":"web","checkDescription":"ping","checkType":"http","passed":true,)"
      R"("message":"ok","duration":1.0})");
  // ASSERT stops the test here, as the next lines dereference the optional and need it to hold an
  // error.
  ASSERT_TRUE(missingAttempts.has_value());
  EXPECT_EQ(missingAttempts->kind(), DecodeErrorKind::keyNotFound);
  EXPECT_EQ(missingAttempts->description(), "No value associated with key \"attempts\".");
}

}  // namespace
}  // namespace mirn
