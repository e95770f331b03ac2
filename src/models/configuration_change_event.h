// Tells subscribers that an instance's ports, environment or resources changed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/raw_enum.h"

namespace mirn {

struct ConfigurationChangeEvent {
  enum class ChangeType { ports, environmentVariables, resources };

  std::string instanceId;
  ChangeType changeType = ChangeType::ports;

  friend bool operator==(const ConfigurationChangeEvent&, const ConfigurationChangeEvent&) = default;
};

// The raw values travel on the wire.
template <>
struct RawEnum<ConfigurationChangeEvent::ChangeType> {
  static constexpr std::string_view typeName = "ChangeType";
  static constexpr std::array cases = {
      std::pair{ConfigurationChangeEvent::ChangeType::ports, std::string_view{"ports"}},
      std::pair{ConfigurationChangeEvent::ChangeType::environmentVariables, std::string_view{"environment_variables"}},
      std::pair{ConfigurationChangeEvent::ChangeType::resources, std::string_view{"resources"}},
  };
};

}  // namespace mirn
