#pragma once

#include "vantorell/engine/v1/shared.pb.h"

#include <string_view>

namespace mirn::wire {

// How a receiver reads the open enums. A message keeps whatever number it
// carried; these give the value to act on. The engine never sends 0, so 0
// and numbers this build does not know fall back to a fixed value.

// A known state unchanged; 0 and unknown numbers as STOPPED.
vantorell::engine::v1::InstanceState readInstanceState(vantorell::engine::v1::InstanceState state);

// A known state unchanged; 0 and unknown numbers as STOPPED.
vantorell::engine::v1::ContainerState readContainerState(
    vantorell::engine::v1::ContainerState state);

// A known phase unchanged; 0 and unknown numbers as FAILED.
vantorell::engine::v1::InstallPhase readInstallPhase(vantorell::engine::v1::InstallPhase phase);

// A protocol text names UDP only when it is exactly "udp"; anything else,
// "UDP" and the empty text included, is TCP.
bool isUdp(std::string_view protocol);

}  // namespace mirn::wire
