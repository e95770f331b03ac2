/*
 * Checks how an InstallPhase and its message turn into an InstallationPhase, and how the progress
 * types compare. Phase::from() is run on each table row, and the result is compared both as a
 * value and by its description.
 */
#include "models/install_progress_update.h"
#include "models/installation_phase.h"

#include <gtest/gtest.h>

#include "sample_instance.h"

namespace mirn {
namespace {

using Phase = InstallationPhase;

TEST(InstallationPhase, FromEnginePhases) {
  struct Case {
    InstallPhase phase;
    std::string message;
    Phase expected;
    std::string description;
  };
  // The message survives only for pullingImage and failed; the other rows show it being dropped.
  // creatingInstance and configuring both become CreatingContainers, so the mapping can't be
  // reversed.
  const Case cases[] = {
      {InstallPhase::pullingImage, "nginx:1.27", {Phase::PullingImage{"nginx:1.27"}}, "Pulling nginx:1.27..."},
      {InstallPhase::creatingInstance, "x", {Phase::CreatingContainers{}}, "Creating containers..."},
      {InstallPhase::configuring, "nginx:1.27", {Phase::CreatingContainers{}}, "Creating containers..."},
      {InstallPhase::starting, "x", {Phase::StartingContainers{}}, "Starting containers..."},
      {InstallPhase::completed, "x", {Phase::Completed{}}, "Completed"},
      {InstallPhase::failed, "disk full", {Phase::Failed{"disk full"}}, "Failed: disk full"},
      {InstallPhase::failed, "", {Phase::Failed{""}}, "Failed: "},
      {InstallPhase::cancelling, "x", {Phase::Cancelling{}}, "Cancelling..."},
  };
  for (const auto& c : cases) {
    const auto phase = Phase::from(c.phase, c.message);
    EXPECT_EQ(phase, c.expected);
    EXPECT_EQ(phase.description(), c.description);
  }
  // Tested apart from the table because none of its rows leads to Preparing.
  EXPECT_EQ(Phase{Phase::Preparing{}}.description(), "Preparing...");
}

TEST(InstallationPhase, Equality) {
  EXPECT_NE((Phase{Phase::PullingImage{"a"}}), (Phase{Phase::PullingImage{"b"}}));
  EXPECT_EQ((Phase{Phase::Completed{}}), (Phase{Phase::Completed{}}));
  // The number beside the phase counts for equality, so 1 and 0.5 differ within the same phase.
  EXPECT_NE((InstallationProgress{{Phase::Completed{}}, 1}), (InstallationProgress{{Phase::Completed{}}, 0.5}));
}

TEST(InstallProgressUpdate, AnAbsentInstanceDiffersFromAPresentOne) {
  const InstallProgressUpdate without{"i", InstallPhase::completed, 1, "", std::nullopt};
  InstallProgressUpdate with = without;
  // The copy differs in this field alone, so the inequality can come from nowhere else.
  with.instance = testing::sampleInstance("n");
  EXPECT_NE(without, with);
  EXPECT_EQ(with, with);
}

}  // namespace
}  // namespace mirn
