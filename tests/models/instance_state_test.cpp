/*
 * Fixes the case order, raw strings and display values of the state enums. Each table lists its
 * rows in the order that allCases() returns, and the index links a row to its case, so moving a
 * case fails here even if its strings are right. Raw values are also parsed back for InstanceState
 * and InstallPhase.
 */
#include "models/instance_state.h"

#include <gtest/gtest.h>

#include "models/install_progress.h"

namespace mirn {
namespace {

struct InstanceStateRow {
  InstanceState state;
  std::string_view raw;
  std::string_view displayName;
  bool transitioning;
  StatusColor color;
};

TEST(InstanceState, TableInCaseOrder) {
  const std::array<InstanceStateRow, 7> rows = {{
      {InstanceState::installing, "installing", "Installing...", true, StatusColor::orange},
      {InstanceState::starting, "starting", "Starting...", true, StatusColor::orange},
      {InstanceState::running, "running", "Running", false, StatusColor::green},
      {InstanceState::stopping, "stopping", "Stopping...", true, StatusColor::orange},
      {InstanceState::stopped, "stopped", "Stopped", false, StatusColor::gray},
      {InstanceState::error, "error", "Error", false, StatusColor::red},
      {InstanceState::removing, "removing", "Removing...", true, StatusColor::orange},
  }};
  // The loop runs over the rows, so a case added to the enum needs its own row to be covered.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Adds the raw name to failure messages of this iteration, which would otherwise show the same
    // line for each row.
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(allCases<InstanceState>()[i], row.state);
    EXPECT_EQ(rawValue(row.state), row.raw);
    EXPECT_EQ(fromRawValue<InstanceState>(row.raw), row.state);
    EXPECT_EQ(displayName(row.state), row.displayName);
    EXPECT_EQ(isTransitioning(row.state), row.transitioning);
    EXPECT_EQ(statusColor(row.state), row.color);
  }
  // Parsing takes raw values, not display names: "Running" is the display name of "running" and is
  // refused.
  EXPECT_EQ(fromRawValue<InstanceState>("Running"), std::nullopt);
}

TEST(ContainerState, TableInCaseOrder) {
  // The display texts differ from those of InstanceState: starting reads "Starting" here but
  // "Starting..." there, and waiting is the only row with dots.
  const std::array<std::pair<std::string_view, std::string_view>, 8> rows = {{
      {"creating", "Creating"},
      {"pulling", "Pulling"},
      {"starting", "Starting"},
      {"waiting", "Waiting..."},
      {"running", "Running"},
      {"stopping", "Stopping"},
      {"stopped", "Stopped"},
      {"error", "Error"},
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto state = allCases<ContainerState>()[i];
    EXPECT_EQ(rawValue(state), rows[i].first);
    EXPECT_EQ(displayName(state), rows[i].second);
  }
  EXPECT_EQ(fromRawValue<ContainerState>("Waiting"), std::nullopt);
}

TEST(StatusColorAndInstallPhase, RawValuesInCaseOrder) {
  const std::array<std::string_view, 4> colors = {"green", "orange", "red", "gray"};
  for (std::size_t i = 0; i < colors.size(); ++i) EXPECT_EQ(rawValue(allCases<StatusColor>()[i]), colors[i]);

  const std::array<std::string_view, 7> phases = {"pullingImage", "creatingInstance", "configuring", "starting",
                                                  "completed",    "failed",           "cancelling"};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(rawValue(allCases<InstallPhase>()[i]), phases[i]);
    // casePosition() has to be the inverse of indexing allCases(): the case parsed from phases[i]
    // sits at position i.
    EXPECT_EQ(casePosition(*fromRawValue<InstallPhase>(phases[i])), i);
  }
}

}  // namespace
}  // namespace mirn
