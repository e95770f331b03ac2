// One update of an instance's state stream: the instance after an event, the
// event's name in snake case ("instance_starting") and an optional text.
#pragma once

#include <optional>
#include <string>

#include "models/app_instance.h"

namespace mirn {

struct InstanceStateUpdate {
  AppInstance instance;
  std::string eventType;
  std::optional<std::string> message;

  friend bool operator==(const InstanceStateUpdate&, const InstanceStateUpdate&) = default;
};

}  // namespace mirn
