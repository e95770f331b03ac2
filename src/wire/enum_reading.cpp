/*
 * Turns enum numbers and protocol texts from messages into values that code can act on, replacing
 * whatever it does not recognise with a fixed fallback.
 */
#include "wire/enum_reading.h"

namespace mirn::wire {

namespace v1 = vantorell::engine::v1;

// The generated IsValid accepts every declared number, including UNSPECIFIED, so that value needs
// its own test. For example, 0 passes IsValid but fails the first test and comes back as STOPPED.
v1::InstanceState readInstanceState(const v1::InstanceState state) {
  const bool known = state != v1::INSTANCE_STATE_UNSPECIFIED && v1::InstanceState_IsValid(state);
  return known ? state : v1::INSTANCE_STATE_STOPPED;
}

// Same two tests as readInstanceState, but on a separate enum with its own STOPPED value.
v1::ContainerState readContainerState(const v1::ContainerState state) {
  const bool known =
      state != v1::CONTAINER_STATE_UNSPECIFIED && v1::ContainerState_IsValid(state);
  return known ? state : v1::CONTAINER_STATE_STOPPED;
}

// The fallback is FAILED, so an unreadable phase is never taken for progress or success.
v1::InstallPhase readInstallPhase(const v1::InstallPhase phase) {
  const bool known = phase != v1::INSTALL_PHASE_UNSPECIFIED && v1::InstallPhase_IsValid(phase);
  return known ? phase : v1::INSTALL_PHASE_FAILED;
}

// Compares every byte and the length, with no trimming or case folding: "udp " with a trailing
// space gives false.
bool isUdp(const std::string_view protocol) { return protocol == "udp"; }

}  // namespace mirn::wire
