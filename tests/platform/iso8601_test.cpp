/*
 * Pins the UTC text of dates given as milliseconds since 1970, with and without the fraction.
 */
#include "platform/iso8601.h"

#include <gtest/gtest.h>

namespace mirn {
namespace {

TEST(Iso8601, FormatsWholeSecondsAndMilliseconds) {
  struct Case {
    std::int64_t millisecondsSince1970;
    const char* whole;
    const char* milliseconds;
  };
  // The whole form cuts the fraction off and does not round: 890 ms past second 07 stays 07. The
  // millisecond form pads to three digits, so 1 ms gives .001.
  for (const Case c : {Case{1741064767890, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.890Z"},
                       Case{0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
                       Case{1741064767001, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.001Z"}}) {
    const Date date{std::chrono::milliseconds(c.millisecondsSince1970)};
    EXPECT_EQ(formatIso8601(date), c.whole);
    EXPECT_EQ(formatIso8601Milliseconds(date), c.milliseconds);
  }
}

}  // namespace
}  // namespace mirn
