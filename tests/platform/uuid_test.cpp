/*
 * Checks Uuid as text, as bytes and as a hash key: random values have the version 4 form, parsing
 * accepts lower case but text comes out in upper case, and malformed input gives an empty result.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace mirn {
namespace {

TEST(Uuid, RandomIsVersionFourUpperCaseText) {
  const Uuid uuid = Uuid::random();
  const std::string text = uuid.text();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  // The variant's top two bits are 10, which leaves 8, 9, A or B for this digit.
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  for (const char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
  EXPECT_NE(Uuid::random(), uuid);
}

TEST(Uuid, TextAndBytesRoundTrip) {
  const auto parsed = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(parsed->bytes()[0], 0xE6);
  const auto back = Uuid::fromBytes(parsed->bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), parsed->text());
  EXPECT_EQ(std::hash<Uuid>{}(*back), std::hash<Uuid>{}(*parsed));
}

TEST(Uuid, RefusesMalformedTextAndWrongByteCounts) {
  // The last text has the right length of 36 with one dash misplaced, so a length check alone
  // would accept it.
  for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                           "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC0-C247A3E6E5F"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
  // Just below and above the 16 bytes of a UUID, and none at all.
  for (const std::size_t length : {0u, 15u, 17u}) {
    const std::vector<std::uint8_t> bytes(length, 0xAB);
    EXPECT_FALSE(Uuid::fromBytes(bytes)) << length;
  }
}

}  // namespace
}  // namespace mirn
