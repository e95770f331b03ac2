/*
 * Pins how plain and quoted YAML scalars become texts, integers, booleans and dates, and how such
 * values are written so that they read back unchanged. Reading goes through a parsed node tree
 * into a YamlDecoder; writing goes through a YamlEncoder into a root node that is then emitted, or
 * through encodeYaml and decodeYaml in one step. The tables are value-parameterized tests, with
 * one struct per row. Decoding failures are expected as DecodeError, for bad syntax as well as for
 * a value of the wrong type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/yaml/scalars.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {
namespace {

using namespace std::chrono;

// One scalar as it stands after "v: ", and what reading it as each of three types gives. An empty
// optional means that this read throws DecodeError, so "017" is the text 017, the decimal integer
// 17, and an error as a boolean.
struct ScalarCase {
  std::string written;
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  std::optional<bool> boolean;
};

// Parsing stays outside the try, so a row that is not valid YAML fails its test instead of passing
// as "cannot be read as T". Only the typed read may turn into nullopt.
template <class T>
std::optional<T> readValue(const std::string& written) {
  const yaml::Node root = parseYamlDocument("v: " + written + "\n");
  try {
    return YamlDecoder(root, "", DateStrategy::yamlTimestamp).decode<T>("v");
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// gtest finds this overload through the struct's namespace; without it a failing row would be
// shown as raw bytes.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.written; }

class YamlScalarRules : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalarRules, ReadAsTextIntegerAndBoolean) {
  const ScalarCase& c = GetParam();
  EXPECT_EQ(readValue<std::string>(c.written), c.text);
  EXPECT_EQ(readValue<std::int64_t>(c.written), c.integer);
  EXPECT_EQ(readValue<bool>(c.written), c.boolean);
}

// Quotes make a scalar a text and nothing else. Integers are decimal with an optional sign, so
// 0x10, 0o17, 1_000 and 1e3 read only as texts, and 9223372036854775808, one past INT64_MAX, is an
// integer error rather than a wrapped value. Only lowercase true and false are booleans. A null or
// a collection is an error even as text, while '' is the empty text; a tag such as !override does
// not change how 7 reads.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlScalarRules,
    ::testing::Values(ScalarCase{"8080", "8080", 8080, {}}, ScalarCase{"'8080'", "8080", {}, {}},
                    ScalarCase{"\"8080\"", "8080", {}, {}}, ScalarCase{"0.50", "0.50", {}, {}},
                    ScalarCase{"017", "017", 17, {}}, ScalarCase{"+5", "+5", 5, {}}, ScalarCase{"-5", "-5", -5, {}},
                    ScalarCase{"0x10", "0x10", {}, {}}, ScalarCase{"0o17", "0o17", {}, {}},
                    ScalarCase{"1_000", "1_000", {}, {}}, ScalarCase{"1e3", "1e3", {}, {}},
                    ScalarCase{"9223372036854775807", "9223372036854775807", INT64_MAX, {}},
                    ScalarCase{"9223372036854775808", "9223372036854775808", {}, {}},
                    ScalarCase{"true", "true", {}, true}, ScalarCase{"false", "false", {}, false},
                    ScalarCase{"'true'", "true", {}, {}}, ScalarCase{"yes", "yes", {}, {}},
                    ScalarCase{"on", "on", {}, {}}, ScalarCase{"True", "True", {}, {}},
                    ScalarCase{"!override 7", "7", 7, {}}, ScalarCase{"~", {}, {}, {}}, ScalarCase{"", {}, {}, {}},
                    ScalarCase{"''", "", {}, {}}, ScalarCase{"[a]", {}, {}, {}}, ScalarCase{"{a: b}", {}, {}, {}}));

struct Text {
  std::string value;
};

}  // namespace

// A specialization of Coding has to sit in a namespace that encloses the template, which the
// unnamed one does not, so that one is closed here and opened again below.
template <>
struct Coding<Text> {
  static Text decode(const Decoder& d) { return {d.decode<std::string>("value")}; }
  static void encode(Encoder& e, const Text& t) { e.encode("value", t.value); }
};

namespace {

class YamlTextRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(YamlTextRoundTrip, ReadsBackAsTheSameText) {
  const std::string text = encodeYaml(Text{GetParam()}, DateStrategy::yamlTimestamp);
  EXPECT_EQ(decodeYaml<Text>(text, DateStrategy::yamlTimestamp).value, GetParam()) << text;
}

// Written plain, many of these would come back as a null, boolean, number, date or merge key, or
// would break the syntax, so the writer has to quote or escape them. The rest try whitespace that
// is easily lost: leading and trailing blanks, line ends, a tab, CRLF, and a control character.
INSTANTIATE_TEST_SUITE_P(Table, YamlTextRoundTrip,
                         ::testing::Values("", "~", "null", "NULL", "true", "yes", "off", "8080", "0.50", "0x10",
                                         "1e3", ".inf", "2024-01-01", "2024-01-01T10:00:00Z", "a: b", " lead",
                                         "trail ", "- item", "# hash", "\xc3\xa9", "two\nlines", "two\nlines\n",
                                         "<<", "'quoted'", "\"double\"", "[x]", "{x}", "@at", "%pc", "*star",
                                         "&amp", "!bang", "|pipe", ">gt", "x #y", "tab\there",
                                         "  indented\nnext", "trailing \nspace", "\n", "\n\nlead", "crlf\r\nend",
                                         "ctrl\x01", "53:53", "1:20", "0b101", "+1", "-.inf", ".NaN", "Yes"));

// The encoder writes through to root, which starts as a null node and becomes a mapping with the
// first key. The integer -3 stays plain, but the text "8080" gets quotes, since plain it would
// read as a number.
TEST(YamlEncoding, ScalarsAndNullArePlain) {
  yaml::Node root = yaml::Node::null();
  YamlEncoder encoder(root, DateStrategy::yamlTimestamp);
  encoder.encode("n", std::int64_t{-3});
  encoder.encode("b", true);
  encoder.encode("d", 0.5);
  encoder.child("z")->encodeNull();
  encoder.encode("t", std::string("8080"));
  EXPECT_EQ(yaml::emit(root), "n: -3\nb: true\nd: 0.5\nz: ~\nt: \"8080\"\n");
}

// The decoder starts at an empty path, so the path in the error is the bare key.
TEST(YamlEncoding, WrongShapesAreTypeMismatches) {
  const yaml::Node root = parseYamlDocument("list: [a]\nmap: {a: b}\n");
  const YamlDecoder decoder(root, "", DateStrategy::yamlTimestamp);
  for (const char* key : {"list", "map"}) {
    try {
      decoder.decode<std::string>(key);
      FAIL() << key;
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.kind(), DecodeErrorKind::typeMismatch);
      EXPECT_EQ(error.codingPath(), key);
    }
  }
}

// The unclosed bracket already fails in the parser, yet callers of decodeYaml see the same
// DecodeError type as for a wrong value, told apart by its kind.
TEST(YamlEncoding, SyntaxErrorsAreCorruptedData) {
  try {
    decodeYaml<Text>("value: [a\n", DateStrategy::yamlTimestamp);
    FAIL();
  } catch (const DecodeError& error) {
    EXPECT_EQ(error.kind(), DecodeErrorKind::dataCorrupted);
  }
}

// nonText is true when the text, written plain, could be taken for something other than a text,
// which is when a writer must quote it.
struct ResolutionCase {
  std::string text;
  bool nonText;
};

// The quotes make the empty text and trailing blanks visible in a failure.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class YamlPlainResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(YamlPlainResolution, TellsTextsFromOtherValues) {
  EXPECT_EQ(yaml::plainResolvesToNonText(GetParam().text), GetParam().nonText);
}

INSTANTIATE_TEST_SUITE_P(
    Table, YamlPlainResolution,
    ::testing::Values(
        // null, booleans, merge and value keys
        ResolutionCase{"", true}, ResolutionCase{"~", true}, ResolutionCase{"Null", true}, ResolutionCase{"OFF", true},
        ResolutionCase{"<<", true}, ResolutionCase{"=", true}, ResolutionCase{"nULL", false}, ResolutionCase{"oN", false},
        // integers
        ResolutionCase{"-1_000", true}, ResolutionCase{"_1", false}, ResolutionCase{"+0b1_0", true},
        ResolutionCase{"0b", false}, ResolutionCase{"0b12", false}, ResolutionCase{"0o17", true},
        ResolutionCase{"0o18", false}, ResolutionCase{"-0xFf_0", true}, ResolutionCase{"0xg", false},
        // sexagesimal integers and floats
        ResolutionCase{"190:20:30", true}, ResolutionCase{"1:5", true}, ResolutionCase{"1:60", false},
        ResolutionCase{"1:123", false}, ResolutionCase{"0:20", false}, ResolutionCase{"0:20.5", true},
        ResolutionCase{"1:", false}, ResolutionCase{"190:20:30._", true},
        // floats
        ResolutionCase{".", true}, ResolutionCase{"+.", true}, ResolutionCase{"1.", true}, ResolutionCase{"_1.", false},
        ResolutionCase{"1_0.5e-3", true}, ResolutionCase{"1e", false}, ResolutionCase{"1e+", false},
        ResolutionCase{"1E7", true}, ResolutionCase{"1.5e3x", false}, ResolutionCase{"-.INF", true},
        ResolutionCase{".NaN", true}, ResolutionCase{"-.nan", false}, ResolutionCase{".infinity", false},
        // timestamps
        ResolutionCase{"2024-1-1", true}, ResolutionCase{"2024-01-01T", true}, ResolutionCase{"2024-01-01 \t", true},
        ResolutionCase{"2024-01-0112:00:00", true}, ResolutionCase{"2024-01-01t1:02:03.5 -7", true},
        ResolutionCase{"2024-01-01 12:00:00 +07:30", true}, ResolutionCase{"2024-01-01 12:00:00 ", false},
        ResolutionCase{"2024-01-01T12:00:00+7:3", false}, ResolutionCase{"2024-001-01", false},
        ResolutionCase{"2024-01-011", false}, ResolutionCase{"202-01-01", false}, ResolutionCase{"2024-01-", false},
        // texts
        ResolutionCase{"8080/tcp", false}, ResolutionCase{"v1.2.3", false}, ResolutionCase{"-", false}));

// A scalar is read in one pass over its characters, whatever its length: a
// number too long for any integer or float is a text, or a decode error for
// the types it does not fit.
TEST(YamlLongScalars, DecodeOrFailWithADecodeError) {
  for (const std::size_t length : {std::size_t{20'000}, std::size_t{200'000}}) {
    const std::string digits(length, '7');
    EXPECT_EQ(readValue<std::string>(digits), digits);
    // Thousands of sevens exceed both the 64-bit integers and the largest double, and the double
    // read must fail rather than give infinity.
    EXPECT_EQ(readValue<std::int64_t>(digits), std::nullopt);
    EXPECT_EQ(readValue<bool>(digits), std::nullopt);
    EXPECT_EQ(readValue<double>(digits), std::nullopt);
    // The sevens after the point approach 7/9, whose nearest double is 0.7777777777777778.
    EXPECT_EQ(readValue<double>("0." + digits), 0.7777777777777778);
    const std::string written = encodeYaml(Text{digits}, DateStrategy::yamlTimestamp);
    // The digits would read as an integer, hence the quotes; the line is not folded, however long
    // it is.
    EXPECT_EQ(written, "value: \"" + digits + "\"\n");
    EXPECT_EQ(decodeYaml<Text>(written, DateStrategy::yamlTimestamp).value, digits);
  }
}

struct TimestampCase {
  Date date;
  std::string written;
};

// Counts from midnight UTC; days before 1970 give a negative time since the epoch.
Date at(sys_days day, nanoseconds sinceMidnight) { return Date{day.time_since_epoch() + sinceMidnight}; }

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.written; }

class YamlTimestamp : public ::testing::TestWithParam<TimestampCase> {};

// The expected date is rounded to the nearest millisecond too, because the written form holds no
// more than that.
TEST_P(YamlTimestamp, WritesPlainAndReadsBackToTheMillisecond) {
  const TimestampCase& c = GetParam();
  yaml::Node root = yaml::Node::null();
  YamlEncoder(root, DateStrategy::yamlTimestamp).encodeDate(c.date);
  EXPECT_EQ(root.text(), c.written);
  EXPECT_EQ(root.style(), yaml::ScalarStyle::plain);
  const Date read = YamlDecoder(root, "", DateStrategy::yamlTimestamp).decodeDate();
  EXPECT_EQ(read, Date{round<milliseconds>(c.date.time_since_epoch())});
}

constexpr sys_days kDay = 2025y / March / 1;

// Trailing zeros of the fraction are dropped, so 120 ms is written .12 and 300 us, rounded to 0
// ms, leaves no fraction. 999600 us rounds to 1000 ms and must carry, in one row through to the
// next year. The 1969 row lies 0.75 s before the epoch, so the split into day and time has to
// round down, not toward zero.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlTimestamp,
    ::testing::Values(TimestampCase{at(kDay, 12h + 30min + 45s), "2025-03-01T12:30:45Z"},
                    TimestampCase{at(kDay, 12h + 30min + 45s + 120ms), "2025-03-01T12:30:45.12Z"},
                    TimestampCase{at(kDay, 12h + 30min + 45s + 7ms), "2025-03-01T12:30:45.007Z"},
                    TimestampCase{at(kDay, 12h + 30min + 45s + 300us), "2025-03-01T12:30:45Z"},
                    TimestampCase{at(kDay, 12h + 30min + 45s + 999600us), "2025-03-01T12:30:46Z"},
                    TimestampCase{at(2024y / December / 31, 23h + 59min + 59s + 999600us), "2025-01-01T00:00:00Z"},
                    TimestampCase{at(1969y / December / 31, 23h + 59min + 59s + 250ms), "1969-12-31T23:59:59.25Z"}));

// Reading keeps microseconds although writing rounds them away. 14:30:45 at +02:00 is the same
// instant as 12:30:45Z, and quotes do not stop a scalar from being read as a date.
TEST(YamlTimestamp, ReadsFractionsOffsetsAndQuotedForms) {
  const Date expected = at(kDay, 12h + 30min + 45s + 123456us);
  for (const std::string written :
       {"2025-03-01T12:30:45.123456Z", "'2025-03-01T14:30:45.123456+02:00'", "\"2025-03-01T12:30:45.123456Z\""}) {
    const yaml::Node root = parseYamlDocument("t: " + written + "\n");
    EXPECT_EQ(YamlDecoder(root, "", DateStrategy::yamlTimestamp).decode<Date>("t"), expected) << written;
  }
  const yaml::Node bad = parseYamlDocument("t: yesterday\n");
  EXPECT_THROW(YamlDecoder(bad, "", DateStrategy::yamlTimestamp).decode<Date>("t"), DecodeError);
}

}  // namespace
}  // namespace mirn
