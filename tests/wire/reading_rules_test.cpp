// How a receiver names types and reads enum numbers and protocol texts.
#include "wire/enum_reading.h"
#include "wire/wire_type_name.h"

#include "vantorell/catalog/v1/catalog.pb.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <gtest/gtest.h>

namespace {

namespace engine = vantorell::engine::v1;
using namespace mirn::wire;

// Each dotted part of the package gets a capital and the dots become underscores, so
// vantorell.engine.v1 turns into Vantorell_Engine_V1; the message name is appended unchanged.
TEST(WireTypeName, JoinsCapitalisedPackageAndMessageName) {
  EXPECT_EQ(wireTypeName(*engine::StartInstanceRequest::descriptor()),
            "Vantorell_Engine_V1_StartInstanceRequest");
  EXPECT_EQ(wireTypeName(*vantorell::catalog::v1::CatalogManifest::descriptor()),
            "Vantorell_Catalog_V1_CatalogManifest");
}

TEST(ReadInstanceState, FallsBackToStopped) {
  // 7 is read as itself while 8 is not, and the unset value 0 and negative numbers fall back as
  // well.
  const struct {
    int number;
    engine::InstanceState expected;
  } cases[] = {
      {0, engine::INSTANCE_STATE_STOPPED},   {1, engine::INSTANCE_STATE_INSTALLING},
      {3, engine::INSTANCE_STATE_RUNNING},   {7, engine::INSTANCE_STATE_REMOVING},
      {8, engine::INSTANCE_STATE_STOPPED},   {-1, engine::INSTANCE_STATE_STOPPED},
  };
  for (const auto& c : cases) {
    // The cast carries numbers without an enumerator, as they can arrive from a peer whose schema
    // has more states.
    EXPECT_EQ(readInstanceState(static_cast<engine::InstanceState>(c.number)), c.expected)
        << c.number;
  }
}

// 8 is a known number here although the instance states above do not know it, so the two readings
// cannot share one upper bound.
TEST(ReadContainerState, ReadsWaitingAndFallsBackToStopped) {
  const struct {
    int number;
    engine::ContainerState expected;
  } cases[] = {
      {0, engine::CONTAINER_STATE_STOPPED}, {4, engine::CONTAINER_STATE_RUNNING},
      {7, engine::CONTAINER_STATE_ERROR},   {8, engine::CONTAINER_STATE_WAITING},
      {9, engine::CONTAINER_STATE_STOPPED}, {-1, engine::CONTAINER_STATE_STOPPED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readContainerState(static_cast<engine::ContainerState>(c.number)), c.expected)
        << c.number;
  }
}

// The fallback differs from that of the states: an unknown phase counts as a failure, not as
// stopped. Both 0 and 8 lie just outside the accepted numbers.
TEST(ReadInstallPhase, FallsBackToFailed) {
  const struct {
    int number;
    engine::InstallPhase expected;
  } cases[] = {
      {0, engine::INSTALL_PHASE_FAILED},
      {1, engine::INSTALL_PHASE_PULLING_IMAGE},
      {7, engine::INSTALL_PHASE_CANCELLING},
      {8, engine::INSTALL_PHASE_FAILED},
      {-5, engine::INSTALL_PHASE_FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readInstallPhase(static_cast<engine::InstallPhase>(c.number)), c.expected)
        << c.number;
  }
}

// The fallback applies only to the value returned. The message still holds 8, so encoding it again
// would pass on the number that was received.
TEST(ReadEnums, LeaveTheMessageNumberAlone) {
  engine::AppInstance instance;
  instance.set_state(static_cast<engine::InstanceState>(8));
  EXPECT_EQ(readInstanceState(instance.state()), engine::INSTANCE_STATE_STOPPED);
  EXPECT_EQ(static_cast<int>(instance.state()), 8);
}

TEST(IsUdp, OnlyExactLowerCaseUdp) {
  EXPECT_TRUE(isUdp("udp"));
  // The comparison neither folds case nor trims, so "udp " with its trailing space does not count.
  for (const char* other : {"UDP", "Udp", "", "tcp", "udp ", "sctp"}) {
    EXPECT_FALSE(isUdp(other)) << other;
  }
}

}  // namespace
