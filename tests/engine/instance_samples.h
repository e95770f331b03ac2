// Instances and documents for the instance manager's tests.
#pragma once

#include <chrono>
#include <string>

#include "compose/merged_compose.h"
#include "models/app_instance.h"

namespace mirn::testing {

// A stopped instance created `minute` minutes after a fixed time.
inline AppInstance sampleInstance(const std::string& id, InstanceState state = InstanceState::stopped, int minute = 0) {
  return AppInstance{.id = id,
                     .templateId = "app",
                     .templateVersion = "1.2",
                     .name = id + " name",
                     .createdAt = Date(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::minutes(minute)),
                     .state = state,
                     .dataPath = "/nonexistent/" + id,
                     .containerStates = {{"web", ContainerState::stopped}},
                     .webURL = std::nullopt,
                     .autoStart = false,
                     .portConflicts = {},
                     .dismissedNoticeIds = {},
                     .installProgress = std::nullopt,
                     .resourceMetrics = std::nullopt};
}

inline InstanceResourceMetrics sampleMetrics() {
  return InstanceResourceMetrics{.containerMetrics = {}, .timestamp = Date(std::chrono::seconds(1'750'000'000))};
}

}  // namespace mirn::testing
