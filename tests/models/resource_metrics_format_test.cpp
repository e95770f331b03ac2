/*
 * Checks that formattedMemoryUsage() counts in steps of 1024, so 1572864 / 1048576 gives 1.5 MB,
 * and drops the limit part when the limit is 0.
 */
#include "models/resource_metrics.h"

#include <gtest/gtest.h>

namespace mirn {
namespace {

TEST(ResourceMetrics, FormattedMemoryUsage) {
  struct Case {
    std::uint64_t usage;
    std::uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {1572864, 0, "1.5 MB"},
      {1572864, 2147483648, "1.5 MB / 2 GB"},
      {0, 1024, "0 bytes / 1 KB"},
      {5 * 1073741824ull, 1073741824, "5 GB / 1 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ResourceMetrics{0, c.usage, c.limit, {}}.formattedMemoryUsage()), c.expected);
  }
}

}  // namespace
}  // namespace mirn
