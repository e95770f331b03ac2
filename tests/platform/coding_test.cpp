/*
 * Checks the typed layer that turns values into JSON and back, with dates also read through YAML.
 * An enum and a small record get their coding from template specialisations, and the tests decode
 * text into them, encode them again, and compare values, key order, error kinds and error paths.
 * Much of the rest concerns limits: integers, doubles and dates that do not fit must raise a
 * DecodeError instead of turning into another value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/iso8601.h"
#include "platform/json_coding.h"
#include "platform/raw_enum.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {

enum class Shade { light, dark };

template <>
struct RawEnum<Shade> {
  // This name appears in the message for a text that matches no case.
  static constexpr std::string_view typeName = "Shade";
  // Texts are matched exactly, so "dark" is read while "Dark" is refused as corrupted data.
  static constexpr std::array cases = {std::pair{Shade::light, std::string_view{"light"}},
                                       std::pair{Shade::dark, std::string_view{"dark"}}};
};

namespace {

// A small record exercising required, optional, list and nested reads.
struct Probe {
  std::string name;
  std::optional<std::int64_t> retries;
  std::vector<std::uint64_t> sizes;
  Shade shade = Shade::light;
  friend bool operator==(const Probe&, const Probe&) = default;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before this one and opened again after it.
template <>
struct Coding<Probe> {
  // Elements of a braced list are evaluated from left to right, so the keys are read as name,
  // retries, sizes, shade. The first bad key in that order is the one reported; arguments of an
  // ordinary function call would have no fixed order.
  static Probe decode(const Decoder& d) {
    return Probe{d.decode<std::string>("name"), d.decodeIfPresent<std::int64_t>("retries"),
                 d.decode<std::vector<std::uint64_t>>("sizes"), d.decode<Shade>("shade")};
  }
  // Without sorting, the order of these calls is the order of keys in the output. An empty retries
  // writes no key at all, not a null.
  static void encode(Encoder& e, const Probe& p) {
    e.encode("name", p.name);
    e.encodeIfPresent("retries", p.retries);
    e.encode("sizes", p.sizes);
    e.encode("shade", p.shade);
  }
};

namespace {

// Decodes a list, so that the paths in errors start with an index such as "[0]". If the text
// decodes after all, the test is marked as failed and an error with an empty path is returned,
// which lets the caller's loop go on.
DecodeError decodeFailure(std::string_view json) {
  try {
    decodeJson<std::vector<Probe>>(json, DateStrategy::iso8601);
  } catch (const DecodeError& error) {
    return error;
  }
  ADD_FAILURE() << "decoded " << json;
  return DecodeError(DecodeErrorKind::dataCorrupted, "", "");
}

TEST(Coding, MissingAndNullBothMeanAbsentForOptionalKeys) {
  const auto missing = decodeJson<Probe>(R"({"name":"a","sizes":[],"shade":"dark"})", DateStrategy::iso8601);
  const auto null = decodeJson<Probe>(R"({"name":"a","retries":null,"sizes":[],"shade":"dark"})",
                                      DateStrategy::iso8601);
  EXPECT_EQ(missing, null);
  EXPECT_FALSE(missing.retries);
}

TEST(Coding, FailuresNameTheirKindAndPath) {
  struct Case {
    const char* json;
    DecodeErrorKind kind;
    const char* path;
  };
  // A missing key is reported at the object that lacks it, "[0]", but a null or ill-typed value at
  // its own place, "[0].name". Numbers that are negative or fractional count as type mismatches
  // for an unsigned field, while an unknown enum text has the right type and so is corrupted data.
  // Text that does not parse has no path.
  const Case cases[] = {
      {R"([{"sizes":[],"shade":"dark"}])", DecodeErrorKind::keyNotFound, "[0]"},
      {R"([{"name":null,"sizes":[],"shade":"dark"}])", DecodeErrorKind::valueNotFound, "[0].name"},
      {R"([{"name":"a","sizes":[1,"2"],"shade":"dark"}])", DecodeErrorKind::typeMismatch, "[0].sizes[1]"},
      {R"([{"name":"a","sizes":[-1],"shade":"dark"}])", DecodeErrorKind::typeMismatch, "[0].sizes[0]"},
      {R"([{"name":"a","sizes":[1.5],"shade":"dark"}])", DecodeErrorKind::typeMismatch, "[0].sizes[0]"},
      {R"([{"name":"a","sizes":[],"shade":"Dark"}])", DecodeErrorKind::dataCorrupted, "[0].shade"},
      {R"([{"name":"a","retries":true,"sizes":[],"shade":"dark"}])", DecodeErrorKind::typeMismatch, "[0].retries"},
      {R"([1])", DecodeErrorKind::typeMismatch, "[0]"},
      {R"({)", DecodeErrorKind::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    const DecodeError error = decodeFailure(c.json);
    EXPECT_EQ(error.kind(), c.kind) << c.json;
    EXPECT_EQ(error.codingPath(), c.path) << c.json;
  }
  EXPECT_EQ(decodeFailure(R"([{"name":"a","sizes":[],"shade":"Dark"}])").description(),
            "Cannot initialize Shade from invalid String value Dark");
}

TEST(Coding, ReadsKeysInCallOrderSoTheFirstBadKeyIsReported) {
  // Both "name" and "shade" are bad; "name" is read first whatever the input order.
  const DecodeError error = decodeFailure(R"([{"shade":"x","sizes":[],"name":1}])");
  EXPECT_EQ(error.codingPath(), "[0].name");
}

TEST(Coding, IntegerRanges) {
  struct Case {
    const char* json;
    // In both columns an empty value means that decoding to that type must throw.
    std::optional<std::int64_t> int64;
    std::optional<std::uint64_t> uint64;
  };
  // 9223372036854775808 is 2^63, one beyond the signed range, so only the unsigned type takes it;
  // 18446744073709551616 is 2^64 and fits neither. A fraction is accepted if it is zero, so 3.0
  // reads as 3.
  const Case cases[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807ULL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"3.0", 3, 3},
      {"3.5", std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.int64) {
      EXPECT_EQ(decodeJson<std::int64_t>(c.json, DateStrategy::iso8601), *c.int64);
    } else {
      EXPECT_THROW(decodeJson<std::int64_t>(c.json, DateStrategy::iso8601), DecodeError);
    }
    if (c.uint64) {
      EXPECT_EQ(decodeJson<std::uint64_t>(c.json, DateStrategy::iso8601), *c.uint64);
    } else {
      EXPECT_THROW(decodeJson<std::uint64_t>(c.json, DateStrategy::iso8601), DecodeError);
    }
  }
}

TEST(Coding, StrictScalarKinds) {
  EXPECT_THROW(decodeJson<std::string>("1", DateStrategy::iso8601), DecodeError);
  EXPECT_THROW(decodeJson<bool>("1", DateStrategy::iso8601), DecodeError);
  EXPECT_THROW(decodeJson<double>("\"1\"", DateStrategy::iso8601), DecodeError);
  // An integer is still a valid double; the refusals above concern different kinds of JSON value.
  EXPECT_EQ(decodeJson<double>("2", DateStrategy::iso8601), 2.0);
}

TEST(Coding, SecondsSince1970KeepMilliseconds) {
  const Date date = Date{std::chrono::milliseconds{1740821400123}};
  const std::string json = encodeJson(date, DateStrategy::secondsSince1970);
  EXPECT_EQ(json, "1740821400.123");
  // Near 1.7e9 a double moves in steps of about 0.24 microseconds, so .123 is not stored exactly.
  // The dates compare equal only because decoding rounds to a coarser step than that.
  EXPECT_EQ(decodeJson<Date>(json, DateStrategy::secondsSince1970), date);
  EXPECT_THROW(decodeJson<Date>("\"2025-03-01T09:30:00Z\"", DateStrategy::secondsSince1970), DecodeError);
}

TEST(Coding, Iso8601WritesWholeSecondsAndReadsFractionsAndOffsets) {
  const Date date = Date{std::chrono::milliseconds{1740821400123}};
  // The 123 milliseconds are dropped in writing, so this strategy does not round-trip fractions.
  EXPECT_EQ(encodeJson(date, DateStrategy::iso8601), "\"2025-03-01T09:30:00Z\"");
  const Date whole = Date{std::chrono::seconds{1740821400}};
  struct Case {
    const char* text;
    std::optional<Date> expected;
  };
  // Offsets are taken off to reach UTC: 10:30 at +01:00 and 04:00 at -05:30 are both 09:30. The
  // refused rows have a space for the T, no zone, a day that does not exist, and trailing text.
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", whole},
      {"2025-03-01T09:30:00.123Z", date},
      {"2025-03-01T10:30:00.123+01:00", date},
      {"2025-03-01T04:00:00-05:30", whole},
      {"2025-03-01 09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00", std::nullopt},
      {"2025-02-30T09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIso8601(c.text), c.expected) << c.text;
  EXPECT_THROW(decodeJson<Date>("\"yesterday\"", DateStrategy::iso8601), DecodeError);
}

// A Date counts nanoseconds and so holds about 1677-09-21 to 2262-04-11. A
// date beyond is refused naming it, never wrapped round into another date.
TEST(Coding, DatesBeyondWhatADateHoldsAreRefusedNotWrapped) {
  struct Case {
    std::string text;
    bool held;
  };
  // The edges are 2^63 nanoseconds either side of 1970, about 9223372036.854775 seconds, and the
  // rows step over each by one microsecond. The last row looks a day too late, but 01:47:16 at
  // +02:00 is 23:47:16 UTC on the day before.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", false},        {"2300-01-01T00:00:00Z", false},
      {"4050-03-01T12:30:45.12Z", false},     {"9999-12-31T23:59:59Z", false},
      {"1677-09-21T00:12:43.145224Z", false}, {"1677-09-21T00:12:43.145225Z", true},
      {"2262-04-11T23:47:16.854775Z", true},  {"2262-04-11T23:47:16.854776Z", false},
      {"2262-04-12T01:47:16+02:00", true},
  };
  for (const Case& c : cases) {
    // Each text parses as an Instant, even in the years 0 and 9999, so a refusal further down is
    // about the range of Date and not about the form of the text.
    const std::optional<Instant> instant = parseIso8601Instant(c.text);
    ASSERT_TRUE(instant.has_value()) << c.text;
    const yaml::Node scalar = yaml::Node::scalar(c.text);
    // JSON and YAML must agree on both the value and the message. The lambdas refer to this row
    // and its scalar, so they may only run within this pass of the loop.
    const std::vector<std::function<Date()>> decoders = {
        [&] { return decodeJson<Date>("\"" + c.text + "\"", DateStrategy::iso8601); },
        [&] { return YamlDecoder(scalar, "", DateStrategy::yamlTimestamp).decodeDate(); }};
    for (const auto& decode : decoders) {
      if (c.held) {
        EXPECT_EQ(std::chrono::time_point_cast<std::chrono::microseconds>(decode()), *instant) << c.text;
        continue;
      }
      try {
        decode();
        ADD_FAILURE() << c.text;
      } catch (const DecodeError& error) {
        EXPECT_EQ(error.kind(), DecodeErrorKind::dataCorrupted);
        EXPECT_EQ(error.description(), "The date " + c.text + " is outside the range of a date.");
      }
    }
  }
}

TEST(Coding, SecondsBeyondWhatADateHoldsAreRefused) {
  // 2^63 nanoseconds is about 9.223e9 seconds, so 9.3e9 lies just outside and the 9.2e9 below just
  // inside. A value like 1e300 fits no integer type, so the range has to be checked on the double,
  // before any conversion.
  for (const double seconds : {1e12, -1e12, 9.3e9, -9.3e9, 1e300, -1e300}) {
    try {
      decodeJson<Date>(encodeJson(seconds, DateStrategy::iso8601), DateStrategy::secondsSince1970);
      ADD_FAILURE() << seconds;
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.kind(), DecodeErrorKind::dataCorrupted);
      EXPECT_NE(error.description().find("is outside the range of a date"), std::string::npos);
    }
  }
  const Date late{std::chrono::seconds(9'200'000'000)};
  EXPECT_EQ(decodeJson<Date>(encodeJson(late, DateStrategy::secondsSince1970), DateStrategy::secondsSince1970), late);
}

// Every failure of the JSON library while reading is corrupted data, a
// number beyond a double's range among them.
TEST(Coding, JsonNumbersBeyondADoubleAreCorruptedData) {
  // The last text is cut short; the others are well-formed but exceed the largest double, about
  // 1.8e308.
  for (const char* text : {"1e400", "[-1e400]", "{\"a\": 1e99999}", "{\"a\": 1"}) {
    try {
      parseJson(text);
      ADD_FAILURE() << text;
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.kind(), DecodeErrorKind::dataCorrupted) << text;
    }
  }
}

TEST(Coding, WritesKeysInCallOrderOrSortedAtEveryLevel) {
  const std::vector<Probe> probes{{"a", 3, {1, 2}, Shade::dark}};
  EXPECT_EQ(encodeJson(probes, DateStrategy::iso8601),
            R"([{"name":"a","retries":3,"sizes":[1,2],"shade":"dark"}])");
  // Sorting also reaches the record inside the map: shade comes before sizes here, though encode
  // writes them the other way round.
  const std::map<std::string, Probe> byName{{"z", {"b", std::nullopt, {}, Shade::light}}};
  EXPECT_EQ(encodeJson(byName, DateStrategy::iso8601, {.sortedKeys = true}),
            R"({"z":{"name":"b","shade":"light","sizes":[]}})");
  EXPECT_EQ(encodeJson(std::vector<std::string>{"x"}, DateStrategy::iso8601, {.pretty = true}), "[\n  \"x\"\n]");
}

TEST(Coding, RoundTrip) {
  // Between them the two records cover an absent and a negative number, an empty and a filled
  // list, and both shades.
  const std::vector<Probe> probes{{"a", std::nullopt, {}, Shade::light}, {"b", -4, {7}, Shade::dark}};
  const std::string json = encodeJson(probes, DateStrategy::iso8601);
  EXPECT_EQ(decodeJson<std::vector<Probe>>(json, DateStrategy::iso8601), probes);
}

}  // namespace
}  // namespace mirn
