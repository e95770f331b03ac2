/*
 * Checks the memory percentage of one container, the totals over a map of containers, the samples
 * taken from both, and their JSON form. The metrics() helper stamps its values with one fixed
 * time, so equal arguments give equal objects and the encoded date is known in advance. The
 * instance tests put such values in a map and compare sums with results worked out by hand. The
 * failure cases wrap a broken container object in an otherwise good instance, to see that errors
 * carry the full nested path.
 */
#include "models/resource_metrics.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <limits>

#include "coding_test_support.h"

namespace mirn {
namespace {

using namespace std::chrono_literals;
using testing::decoded;
using testing::DecodeFailureCase;
using testing::encoded;

// In UTC this is 1740821400 seconds after 1970, the number expected further down when dates are
// written as seconds.
const Date kMarchFirst = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 9h + 30min;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

ResourceMetrics metrics(double cpu, std::uint64_t usage, std::uint64_t limit) {
  return ResourceMetrics{cpu, usage, limit, kMarchFirst};
}

struct PercentCase {
  // GoogleTest finds this by argument lookup and prints the case name in its messages instead of
  // the raw bytes of the struct.
  friend void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::uint64_t usage;
  std::uint64_t limit;
  double percent;
};

class MemoryUsagePercent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(MemoryUsagePercent, DividesThenMultiplies) {
  const auto& c = GetParam();
  // The doubles are compared exactly on purpose: a tolerance would hide a change in the order of
  // the division and the multiplication.
  EXPECT_EQ(metrics(0, c.usage, c.limit).memoryUsagePercent(), c.percent);
}

// A limit of 0 means no limit and gives 0 percent, which also avoids dividing by zero. Usage above
// the limit is reported as it is, 300 / 200 * 100 = 150. With the largest counts, multiplying by
// 100 before dividing would overflow in 64-bit integers.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryUsagePercent,
                         ::testing::Values(PercentCase{"NoLimit", 512, 0, 0}, PercentCase{"NothingUsed", 0, 0, 0},
                                           PercentCase{"Half", 512, 1024, 50},
                                           PercentCase{"AboveLimitNotClamped", 300, 200, 150},
                                           // 1/3*100 and 100/3 differ in the last bit.
                                           PercentCase{"DivisionFirst", 1, 3, 1.0 / 3.0 * 100.0},
                                           PercentCase{"HugeCounts", kLargest, kLargest, 100}),
                         [](const auto& info) { return info.param.name; });

// Guards the DivisionFirst case: if both orders gave the same double, that case could not tell
// them apart.
TEST(MemoryUsagePercent, OrderOfOperationsShows) { EXPECT_NE(metrics(0, 1, 3).memoryUsagePercent(), 100.0 / 3.0); }

TEST(InstanceResourceMetrics, EmptyMapGivesZeroTotals) {
  const InstanceResourceMetrics empty{{}, kMarchFirst};
  EXPECT_EQ(empty.totalCpuPercent(), 0);
  EXPECT_EQ(empty.totalMemoryBytes(), 0u);
  EXPECT_EQ(empty.totalMemoryLimitBytes(), 0u);
  EXPECT_EQ(empty.totalMemoryPercent(), 0);
  // With no containers to take a time from, the sample carries the timestamp of the instance.
  const auto sample = empty.asSample();
  EXPECT_EQ(sample.cpuPercent, 0);
  EXPECT_EQ(sample.memoryPercent, 0);
  EXPECT_EQ(sample.timestamp, kMarchFirst);
  EXPECT_EQ(encoded(empty), R"({"containerMetrics":{},"timestamp":"2025-03-01T09:30:00Z"})");
}

// A container without a limit adds its usage but nothing to the total limit. Here that is (100 +
// 300) / (0 + 800) * 100 = 50, not the 37.5 percent that db has alone.
TEST(InstanceResourceMetrics, UnlimitedContainersAddTheirUsage) {
  const InstanceResourceMetrics instance{
      {{"web", metrics(10, 100, 0)}, {"db", metrics(5.5, 300, 800)}}, kMarchFirst};
  EXPECT_EQ(instance.totalCpuPercent(), 15.5);
  EXPECT_EQ(instance.totalMemoryBytes(), 400u);
  EXPECT_EQ(instance.totalMemoryLimitBytes(), 800u);
  EXPECT_EQ(instance.totalMemoryPercent(), 50);

  // With no limit anywhere the total limit is 0, so the percentage is 0 despite 400 bytes in use.
  const InstanceResourceMetrics unlimited{{{"web", metrics(1, 100, 0)}, {"db", metrics(1, 300, 0)}}, kMarchFirst};
  EXPECT_EQ(unlimited.totalMemoryPercent(), 0);
}

// Wrapping would turn the usage into 1 and the limit into 0, and a limit of 0 reads as unlimited,
// so the percentage would drop to 0. Saturated, both sums stay at the maximum and give 100.
TEST(InstanceResourceMetrics, TotalsSaturateInsteadOfWrapping) {
  const InstanceResourceMetrics instance{
      {{"a", metrics(0, kLargest, kLargest)}, {"b", metrics(0, 2, 1)}}, kMarchFirst};
  EXPECT_EQ(instance.totalMemoryBytes(), kLargest);
  EXPECT_EQ(instance.totalMemoryLimitBytes(), kLargest);
  EXPECT_EQ(instance.totalMemoryPercent(), 100);
}

TEST(ResourceSample, EverySampleHasItsOwnId) {
  const InstanceResourceMetrics instance{{{"web", metrics(20, 256, 1024)}}, kMarchFirst};
  // Two samples of the same unchanged instance still get different ids. The id takes part in
  // equality, so the samples are unequal as well.
  const auto first = instance.asSample();
  const auto second = instance.asSample();
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.cpuPercent, 20);
  EXPECT_EQ(first.memoryPercent, 25);

  const auto fromMetrics = ResourceSample::from(metrics(7.5, 1, 4));
  // The expected sample has to borrow the generated id, since no other id would compare equal. The
  // percentage is 1 / 4 * 100 = 25.
  EXPECT_EQ(fromMetrics, (ResourceSample{fromMetrics.id, kMarchFirst, 7.5, 25}));
  EXPECT_NE(ResourceSample::from(metrics(7.5, 1, 4)).id, fromMetrics.id);
}

TEST(ResourceMetricsCoding, WritesEveryKeyInOrderAndReadsBackEqual) {
  const std::string json =
      R"({"cpuUsagePercent":12.5,"memoryUsageBytes":1024,"memoryLimitBytes":0,"timestamp":"2025-03-01T09:30:00Z"})";
  EXPECT_EQ(encoded(metrics(12.5, 1024, 0)), json);
  EXPECT_EQ(decoded<ResourceMetrics>(json), decoded<ResourceMetrics>(json));
  EXPECT_EQ(decoded<ResourceMetrics>(json), metrics(12.5, 1024, 0));
  // Numbers are judged by value, not by spelling: an integer is accepted as a percentage and
  // 2048.0 as a byte count. The largest count must be read without passing through a double, which
  // would round it up to 2^64.
  EXPECT_EQ(decoded<ResourceMetrics>(
                R"({"cpuUsagePercent":1,"memoryUsageBytes":18446744073709551615,"memoryLimitBytes":2048.0,)"
                R"("timestamp":"2025-03-01T09:30:00Z"})"),
            metrics(1, kLargest, 2048));

  const InstanceResourceMetrics instance{{{"web", metrics(1, 2, 3)}}, kMarchFirst};
  // The date strategy reaches the nested containers too, and decoding has to use the same one to
  // get the instance back.
  const std::string seconds = encodeJson(instance, DateStrategy::secondsSince1970);
  EXPECT_EQ(seconds,
            R"({"containerMetrics":{"web":{"cpuUsagePercent":1.0,"memoryUsageBytes":2,"memoryLimitBytes":3,)"
            R"("timestamp":1740821400.0}},"timestamp":1740821400.0})");
  EXPECT_EQ(decodeJson<InstanceResourceMetrics>(seconds, DateStrategy::secondsSince1970), instance);
}

class ResourceMetricsDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(ResourceMetricsDecodeFailure, FailsWithTheKeysError) {
  testing::expectDecodeFailure<InstanceResourceMetrics>(GetParam());
}

// Takes the raw JSON of one container and places it under the key "web", which is why the expected
// paths start with containerMetrics.web.
std::string instanceJson(const std::string& web) {
  return R"({"containerMetrics":{"web":)" + web + R"(},"timestamp":"2025-03-01T09:30:00Z"})";
}

// A wrong value is reported at its own key, but a missing key at the object that lacks it: without
// its timestamp the container fails at containerMetrics.web. Null for a required key is a third
// kind, valueNotFound, separate from a missing key. Negative and fractional byte counts are type
// mismatches, as is a number written as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceMetricsDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"NegativeByteCount",
                          instanceJson(R"({"cpuUsagePercent":1,"memoryUsageBytes":-1,"memoryLimitBytes":0,)"
                                       R"("timestamp":"2025-03-01T09:30:00Z"})"),
                          DecodeErrorKind::typeMismatch, "containerMetrics.web.memoryUsageBytes"},
        DecodeFailureCase{"FractionalByteCount",
                          instanceJson(R"({"cpuUsagePercent":1,"memoryUsageBytes":1,"memoryLimitBytes":0.5,)"
                                       R"("timestamp":"2025-03-01T09:30:00Z"})"),
                          DecodeErrorKind::typeMismatch, "containerMetrics.web.memoryLimitBytes"},
        DecodeFailureCase{"TextPercent",
                          instanceJson(R"({"cpuUsagePercent":"1","memoryUsageBytes":1,"memoryLimitBytes":0,)"
                                       R"("timestamp":"2025-03-01T09:30:00Z"})"),
                          DecodeErrorKind::typeMismatch, "containerMetrics.web.cpuUsagePercent"},
        DecodeFailureCase{"MissingTimestamp",
                          instanceJson(R"({"cpuUsagePercent":1,"memoryUsageBytes":1,"memoryLimitBytes":0})"),
                          DecodeErrorKind::keyNotFound, "containerMetrics.web"},
        DecodeFailureCase{"MissingContainerMetrics", R"({"timestamp":"2025-03-01T09:30:00Z"})",
                          DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"NullTimestamp", R"({"containerMetrics":{},"timestamp":null})",
                          DecodeErrorKind::valueNotFound, "timestamp"}),
    testing::caseName);

}  // namespace
}  // namespace mirn
