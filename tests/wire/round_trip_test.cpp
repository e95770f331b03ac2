// Decoding keeps what it does not know, and re-encoding writes it back.
#include "hex.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <gtest/gtest.h>

namespace {

namespace engine = vantorell::engine::v1;
using mirn::wire::testing::bytesFromHex;
using mirn::wire::testing::hexOf;

// A parse failure is reported without ending the test, since ASSERT cannot be used in a function
// that returns a value.
engine::AppInstance decodeInstance(const std::string& hex) {
  engine::AppInstance instance;
  EXPECT_TRUE(instance.ParseFromString(bytesFromHex(hex)));
  return instance;
}

TEST(RoundTrip, UnknownFieldIsKeptAndWrittenAfterKnownFields) {
  // Field 99 (varint 7) arrives before state RUNNING.
  const engine::AppInstance instance = decodeInstance("98 06 07 28 03");
  EXPECT_EQ(instance.state(), engine::INSTANCE_STATE_RUNNING);
  // The tag of field 99 is 99 * 8 = 792, which as a varint is 98 06. The unknown field moves
  // behind the known one, so the bytes are not in the order received.
  EXPECT_EQ(hexOf(instance.SerializeAsString()), "28 03 98 06 07");
}

TEST(RoundTrip, NegativeStateKeepsItsNumber) {
  // A negative enum number is widened to 64 bits before encoding, so -1 takes ten varint bytes
  // after the tag 28.
  const std::string hex = "28 ff ff ff ff ff ff ff ff ff 01";
  const engine::AppInstance instance = decodeInstance(hex);
  EXPECT_EQ(static_cast<int>(instance.state()), -1);
  EXPECT_EQ(hexOf(instance.SerializeAsString()), hexOf(bytesFromHex(hex)));
}

TEST(RoundTrip, UnknownContainerStateKeepsItsNumber) {
  // One map entry of seven bytes: key "web" under tag 0a, value 9 under tag 10. No state has the
  // number 9, yet the entry stays in the map.
  const std::string hex = "3a 07 0a 03 77 65 62 10 09";
  const engine::AppInstance instance = decodeInstance(hex);
  EXPECT_EQ(static_cast<int>(instance.container_states().at("web")), 9);
  EXPECT_EQ(hexOf(instance.SerializeAsString()), hexOf(bytesFromHex(hex)));
}

TEST(RoundTrip, RepeatedFieldSentTwiceAppends) {
  // dismissed_notice_ids "a", then state, then dismissed_notice_ids "b".
  const engine::AppInstance instance = decodeInstance("62 01 61 28 03 62 01 62");
  // Elements of a repeated field need not be adjacent; the size is checked before they are
  // indexed.
  ASSERT_EQ(instance.dismissed_notice_ids_size(), 2);
  EXPECT_EQ(instance.dismissed_notice_ids(0), "a");
  EXPECT_EQ(instance.dismissed_notice_ids(1), "b");
}

TEST(RoundTrip, MapKeySentTwiceKeepsTheLaterValue) {
  // container_states "web" RUNNING, then "web" WAITING.
  const engine::AppInstance instance =
      decodeInstance("3a 07 0a 03 77 65 62 10 04 3a 07 0a 03 77 65 62 10 08");
  // Two entries arrive for one key, and the later one replaces the earlier instead of adding to
  // the map.
  ASSERT_EQ(instance.container_states_size(), 1);
  EXPECT_EQ(instance.container_states().at("web"), engine::CONTAINER_STATE_WAITING);
}

TEST(RoundTrip, NestedMessageSentTwiceMerges) {
  // install_progress with phase STARTING, then one with message "m".
  const engine::AppInstance instance = decodeInstance("6a 02 08 04 6a 03 1a 01 6d");
  // The second copy carries no phase, so the first one's survives; replacing the whole message
  // would lose it.
  EXPECT_EQ(instance.install_progress().phase(), engine::INSTALL_PHASE_STARTING);
  EXPECT_EQ(instance.install_progress().message(), "m");
}

TEST(RoundTrip, ReadingAnAbsentMessageFieldLeavesItAbsent) {
  const engine::StartInstanceResponse response;
  // The const accessor returns a default message when the field is unset, so reading through it
  // creates nothing.
  EXPECT_EQ(response.instance().name(), "");
  EXPECT_FALSE(response.has_instance());
  EXPECT_EQ(response.SerializeAsString(), "");
}

TEST(RoundTrip, PresentDefaultSurvivesDecoding) {
  engine::PortMapping mapping;
  // Tag 20 is field 4 as a varint, with the value 0. The field tracks presence, so a zero that was
  // sent differs from one that was not.
  ASSERT_TRUE(mapping.ParseFromString(bytesFromHex("20 00")));
  EXPECT_TRUE(mapping.has_host_port());
  mapping.clear_host_port();
  EXPECT_EQ(mapping.SerializeAsString(), "");
}

}  // namespace
