/*
 * Checks the duration parser and the memory-size parser against two tables of texts. Each row
 * becomes a parameterized test of its own that compares the parser's optional with the row's,
 * where an empty one means that the text is refused. Durations come out as whole seconds rounded
 * away from zero, sizes as whole megabytes rounded down, and both refuse a result beyond int64
 * instead of wrapping.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compose/value_grammars.h"

namespace mirn {
namespace {

struct GrammarCase {
  std::string text;
  // Left as {} for a refused text, which is not the same as 0: "0s" is a valid duration of zero
  // seconds.
  std::optional<std::int64_t> value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GrammarCase; failures then show the text instead of the struct's bytes.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Durations : public testing::TestWithParam<GrammarCase> {};

TEST_P(Durations, ReadAsSeconds) { EXPECT_EQ(parseDurationString(GetParam().text), GetParam().value); }

// A bare whole number counts as seconds, but a fraction or a later part needs its unit: "45"
// reads, "1.5" and "1m30" don't. One overflow row sits just past the limit: 153722867280912931
// minutes are 9223372036854775860 seconds, 53 above INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    testing::Values(GrammarCase{"30s", 30}, GrammarCase{"5m", 300}, GrammarCase{"1h", 3600}, GrammarCase{"45", 45},
                    GrammarCase{" 10s ", 10}, GrammarCase{"\t10s\xc2\xa0", 10}, GrammarCase{"+7s", 7},
                    GrammarCase{"-5s", -5}, GrammarCase{"0", 0}, GrammarCase{"0s", 0}, GrammarCase{"1m30s", 90},
                    GrammarCase{"1.5s", 2}, GrammarCase{"500ms", 1}, GrammarCase{"1h30m", 5400},
                    GrammarCase{"-1.5s", -2}, GrammarCase{"1ns", 1}, GrammarCase{"2000us", 1},
                    GrammarCase{"3000\xc2\xb5s", 1}, GrammarCase{"0.000000000000000000001s", 1},
                    GrammarCase{"9223372036854775807s", INT64_MAX}, GrammarCase{"9223372036854775807", INT64_MAX},
                    GrammarCase{"9223372036854775808s", {}}, GrammarCase{"153722867280912931m", {}},
                    GrammarCase{"2562047788015216h", {}}, GrammarCase{"99999999999999999999999999999999h", {}},
                    GrammarCase{"s", {}}, GrammarCase{"", {}}, GrammarCase{"10S", {}}, GrammarCase{"5 s", {}},
                    GrammarCase{"ten", {}}, GrammarCase{"1.5", {}}, GrammarCase{"1m30", {}}, GrammarCase{"1.s", {}},
                    GrammarCase{".5s", {}}, GrammarCase{"--5s", {}}, GrammarCase{"+", {}}, GrammarCase{"10s\n", {}},
                    GrammarCase{"5d", {}}));

class MemorySizes : public testing::TestWithParam<GrammarCase> {};

TEST_P(MemorySizes, ReadAsMegabytes) { EXPECT_EQ(parseMemoryString(GetParam().text), GetParam().value); }

// G multiplies by 1024, so 9007199254740992G is 2^53 times 2^10, one more than INT64_MAX.
// 1.0009765625 is 1 + 1/1024 and gives 1025, while 1.0009765624 falls back to 1024. A fraction
// that rounds down to 0 is refused, as in 0.5M, and so is a signed fraction.
INSTANTIATE_TEST_SUITE_P(Table, MemorySizes,
                         testing::Values(GrammarCase{"512M", 512}, GrammarCase{"512m", 512}, GrammarCase{"2G", 2048},
                                         GrammarCase{"2g", 2048}, GrammarCase{"1024", 1024},
                                         GrammarCase{"\t1g ", 1024}, GrammarCase{"-1G", -1024},
                                         GrammarCase{"M", {}}, GrammarCase{"512MB", {}},
                                         GrammarCase{"512Mi", {}}, GrammarCase{"2gb", {}}, GrammarCase{"1k", {}},
                                         GrammarCase{"", {}}, GrammarCase{"9223372036854775807m", INT64_MAX},
                                         GrammarCase{"9007199254740992G", {}},
                                         // fractions before a unit, rounded down to whole megabytes
                                         GrammarCase{"1.5G", 1536}, GrammarCase{"0.5G", 512},
                                         GrammarCase{"512.5M", 512}, GrammarCase{"0.5M", {}}, GrammarCase{"0.0G", {}},
                                         GrammarCase{"1.0009765625g", 1025}, GrammarCase{"1.0009765624G", 1024},
                                         GrammarCase{"0.0009765625000000000000001G", 1},
                                         GrammarCase{"9007199254740992.5G", {}}, GrammarCase{"1.5", {}},
                                         GrammarCase{"1.G", {}}, GrammarCase{".5G", {}}, GrammarCase{"-1.5G", {}},
                                         GrammarCase{"+1.5G", {}}, GrammarCase{"1.5.5G", {}}));

}  // namespace
}  // namespace mirn
