// Instances and documents for the instance manager's tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "compose/merged_compose.h"
#include "models/app_instance.h"
#include "models/health_check.h"

namespace mirn::testing {

// A stopped instance created `minute` minutes after a fixed time.
inline AppInstance sampleInstance(const std::string& id, InstanceState state = InstanceState::stopped, int minute = 0) {
  // A larger `minute` gives a later createdAt: 90 means 01:30 on the fixed day. `state` sets only
  // the instance's own state; the "web" container stays stopped whatever is passed, so a test of a
  // running instance must set containerStates itself.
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

// The timestamp is fixed instead of read from the clock, so two calls give the same metrics.
inline InstanceResourceMetrics sampleMetrics() {
  return InstanceResourceMetrics{.containerMetrics = {}, .timestamp = Date(std::chrono::seconds(1'750'000'000))};
}

// A command check (`true`) that passes unless a test scripts its process.
inline HealthCheckConfig commandCheck() {
  // `path` and `expectedStatus` stay unset because this check runs a command. With no retries and
  // no start period, a scripted failure has no allowance configured to absorb it.
  return HealthCheckConfig{.type = HealthCheckType::command,
                           .description = "ready",
                           .path = std::nullopt,
                           .expectedStatus = std::nullopt,
                           .followRedirects = false,
                           .command = std::vector<std::string>{"true"},
                           .intervalSeconds = 1,
                           .timeoutSeconds = 5,
                           .retries = 0,
                           .startPeriodSeconds = 0};
}

}  // namespace mirn::testing
