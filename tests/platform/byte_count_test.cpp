/*
 * Checks how byte counts become text in two styles, one that steps units by 1024 and one that
 * steps them by 1000. Both run the same kind of case, a count and its exact text, through their
 * own suite. The tables dwell on the points where rounding changes a digit or carries into the
 * next unit.
 */
#include "platform/byte_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace mirn {
namespace {

struct ByteCountCase {
  std::uint64_t bytes;
  std::string expected;
};

// The tables are attached by fixture name, so each style needs its own fixture; a shared one would
// run each row in both styles.
class MemoryByteCount : public ::testing::TestWithParam<ByteCountCase> {};
class FileByteCount : public ::testing::TestWithParam<ByteCountCase> {};

TEST_P(MemoryByteCount, Formats) {
  EXPECT_EQ(formatByteCount(GetParam().bytes, ByteCountStyle::memory), GetParam().expected);
}

TEST_P(FileByteCount, Formats) {
  EXPECT_EQ(formatByteCount(GetParam().bytes, ByteCountStyle::file), GetParam().expected);
}

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
// This is 2^60; another step of 1024 would no longer fit in 64 bits.
constexpr std::uint64_t kEiB = kGiB * 1024 * 1024 * 1024;

// KB shows no decimals, MB at most one and GB at most two, so 1.25 reads "1.3 MB" but "1.25 GB".
// Halves round up: 1535 / 1024 is just under 1.5 and gives 1 KB, 1536 gives 2 KB. Rounding can
// also carry: 512 bytes below a MiB is 1023.5 KB, which becomes 1 MB.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryByteCount,
    ::testing::Values(ByteCountCase{0, "0 bytes"}, ByteCountCase{1, "1 byte"}, ByteCountCase{2, "2 bytes"},
                    ByteCountCase{1023, "1023 bytes"}, ByteCountCase{1000, "1000 bytes"},
                    ByteCountCase{kKiB, "1 KB"}, ByteCountCase{1536, "2 KB"}, ByteCountCase{1535, "1 KB"},
                    ByteCountCase{1572864, "1.5 MB"}, ByteCountCase{1048575, "1 MB"},
                    ByteCountCase{kMiB - 513, "1023 KB"}, ByteCountCase{kMiB - 512, "1 MB"},
                    ByteCountCase{10 * kMiB, "10 MB"}, ByteCountCase{kMiB + kMiB / 4, "1.3 MB"},
                    ByteCountCase{kGiB - 1, "1 GB"}, ByteCountCase{kGiB + kGiB / 4, "1.25 GB"},
                    ByteCountCase{kGiB + kGiB / 100, "1.01 GB"}, ByteCountCase{kGiB * 1024, "1 TB"},
                    ByteCountCase{kEiB, "1 EB"},
                    ByteCountCase{std::numeric_limits<std::uint64_t>::max(), "16 EB"}));

// 999499 rounds to 999 kB, while 999500 would round to 1000 kB and so moves on to 1 MB.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileByteCount,
    ::testing::Values(ByteCountCase{0, "0 bytes"}, ByteCountCase{1, "1 byte"}, ByteCountCase{999, "999 bytes"},
                    ByteCountCase{1000, "1 kB"}, ByteCountCase{1024, "1 kB"}, ByteCountCase{1500, "2 kB"},
                    ByteCountCase{999499, "999 kB"}, ByteCountCase{999500, "1 MB"},
                    ByteCountCase{1250000, "1.3 MB"}, ByteCountCase{1234567890, "1.23 GB"},
                    ByteCountCase{1235000000, "1.24 GB"}, ByteCountCase{999995000, "1 GB"},
                    ByteCountCase{1000000000000, "1 TB"}, ByteCountCase{1000000000000000000, "1 EB"},
                    ByteCountCase{std::numeric_limits<std::uint64_t>::max(), "18.45 EB"}));

}  // namespace
}  // namespace mirn
