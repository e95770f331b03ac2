/*
 * Checks that uuidFromData() keeps the byte order of the text form and throws an error carrying
 * the actual length for 0, 15 or 17 bytes.
 */
#include "models/uuid_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirn {
namespace {

TEST(UuidData, SixteenBytesInTextOrder) {
  std::vector<std::uint8_t> bytes(16);
  // Multiples of 17 are doubled hex digits, from 0x00 and 0x11 to 15 * 17 = 0xFF, so a misplaced
  // byte shows in the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  const Uuid uuid = uuidFromData(bytes);
  EXPECT_EQ(uuid.text(), "00112233-4455-6677-8899-AABBCCDDEEFF");

  const Uuid random = Uuid::random();
  EXPECT_EQ(uuidFromData(random.bytes()), random);
}

TEST(UuidData, OtherLengthsFailWithTheirLength) {
  for (const std::size_t length : {0u, 15u, 17u}) {
    const std::vector<std::uint8_t> bytes(length, 0xAB);
    try {
      uuidFromData(bytes);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "length " << length << " was accepted";
    } catch (const InvalidUUIDBytesError& error) {
      EXPECT_EQ(error.dataLength(), static_cast<std::int64_t>(length));
      EXPECT_EQ(error.source(), "unknown");
      EXPECT_EQ(error.errorDescription(),
                "Invalid UUID bytes (length: " + std::to_string(length) + ") from source: unknown");
    }
  }
}

}  // namespace
}  // namespace mirn
