// A plain stopped instance for tests that need one but do not look inside.
#pragma once

#include <optional>
#include <string>

#include "models/app_instance.h"

namespace mirn::testing {

inline AppInstance sampleInstance(std::string name) {
  return AppInstance{.id = "i1",
                     .templateId = "t",
                     .templateVersion = "1.0.0",
                     .name = std::move(name),
                     .createdAt = {},
                     .state = InstanceState::stopped,
                     .dataPath = "/data/i1",
                     .containerStates = {},
                     .webURL = std::nullopt,
                     .autoStart = false,
                     .portConflicts = {},
                     .dismissedNoticeIds = {},
                     .installProgress = std::nullopt,
                     .resourceMetrics = std::nullopt};
}

}  // namespace mirn::testing
