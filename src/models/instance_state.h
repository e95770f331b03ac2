// Life-cycle states of an instance and of its containers, with the texts and
// colours clients show for them. The case order is fixed: the wire form
// numbers the instance states by position.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "platform/raw_enum.h"

namespace mirn {

enum class InstanceState { installing, starting, running, stopping, stopped, error, removing };

template <>
struct RawEnum<InstanceState> {
  static constexpr std::string_view typeName = "InstanceState";
  static constexpr std::array cases = {
      std::pair{InstanceState::installing, std::string_view{"installing"}},
      std::pair{InstanceState::starting, std::string_view{"starting"}},
      std::pair{InstanceState::running, std::string_view{"running"}},
      std::pair{InstanceState::stopping, std::string_view{"stopping"}},
      std::pair{InstanceState::stopped, std::string_view{"stopped"}},
      std::pair{InstanceState::error, std::string_view{"error"}},
      std::pair{InstanceState::removing, std::string_view{"removing"}},
  };
};

enum class StatusColor { green, orange, red, gray };

template <>
struct RawEnum<StatusColor> {
  static constexpr std::string_view typeName = "StatusColor";
  static constexpr std::array cases = {
      std::pair{StatusColor::green, std::string_view{"green"}},
      std::pair{StatusColor::orange, std::string_view{"orange"}},
      std::pair{StatusColor::red, std::string_view{"red"}},
      std::pair{StatusColor::gray, std::string_view{"gray"}},
  };
};

enum class ContainerState { creating, pulling, starting, waiting, running, stopping, stopped, error };

template <>
struct RawEnum<ContainerState> {
  static constexpr std::string_view typeName = "ContainerState";
  static constexpr std::array cases = {
      std::pair{ContainerState::creating, std::string_view{"creating"}},
      std::pair{ContainerState::pulling, std::string_view{"pulling"}},
      std::pair{ContainerState::starting, std::string_view{"starting"}},
      std::pair{ContainerState::waiting, std::string_view{"waiting"}},
      std::pair{ContainerState::running, std::string_view{"running"}},
      std::pair{ContainerState::stopping, std::string_view{"stopping"}},
      std::pair{ContainerState::stopped, std::string_view{"stopped"}},
      std::pair{ContainerState::error, std::string_view{"error"}},
  };
};

// Transitional states end in three full stops ("Starting..."), not an ellipsis.
std::string_view displayName(InstanceState state);
bool isTransitioning(InstanceState state);
StatusColor statusColor(InstanceState state);

// "Starting" without dots for a container; "Waiting..." for one that waits.
std::string_view displayName(ContainerState state);

}  // namespace mirn
