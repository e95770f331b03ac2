/*
 * Maps the model's state enums to wire enums and back in two ways. Container states are looked up
 * in a table, while instance states and install phases are computed from their position in the
 * model's list of cases. Wire values first pass the reading rules in wire/enum_reading.h, and only
 * the result is mapped.
 */
#include "logic/conversions/state_conversions.h"

#include <array>
#include <utility>

#include "platform/raw_enum.h"
#include "wire/enum_reading.h"

namespace mirn {

namespace {

// Searched in both directions, so each model state and each wire state may appear only once. A
// state added to the model needs a row here, or it is written as unspecified.
constexpr std::array kContainerStates = {
    std::pair{ContainerState::creating, wire::v1::CONTAINER_STATE_CREATING},
    std::pair{ContainerState::pulling, wire::v1::CONTAINER_STATE_PULLING},
    std::pair{ContainerState::starting, wire::v1::CONTAINER_STATE_STARTING},
    std::pair{ContainerState::waiting, wire::v1::CONTAINER_STATE_WAITING},
    std::pair{ContainerState::running, wire::v1::CONTAINER_STATE_RUNNING},
    std::pair{ContainerState::stopping, wire::v1::CONTAINER_STATE_STOPPING},
    std::pair{ContainerState::stopped, wire::v1::CONTAINER_STATE_STOPPED},
    std::pair{ContainerState::error, wire::v1::CONTAINER_STATE_ERROR},
};

// Wire value = model position + 1, for a value the wire's reading rules
// have already made known.
template <class E>
E fromPositionPlusOne(int wireValue) {
  // Wire value 1 gives index 0, the first case. A 0 would wrap to a huge index, which is why the
  // value must be made known first.
  return allCases<E>().at(static_cast<std::size_t>(wireValue - 1));
}

// The inverse of the function above: the first case becomes 1, so 0 is never written.
template <class E>
int positionPlusOne(E value) {
  return static_cast<int>(casePosition(value)) + 1;
}

}  // namespace

wire::v1::InstanceState toProto(InstanceState state) {
  // The cast is right only while both enums list their cases in the same order; reordering or
  // inserting a model case changes what is sent.
  return static_cast<wire::v1::InstanceState>(positionPlusOne(state));
}

InstanceState fromProto(wire::v1::InstanceState state) {
  return fromPositionPlusOne<InstanceState>(wire::readInstanceState(state));
}

wire::v1::ContainerState toProto(ContainerState state) {
  for (const auto& [model, wireValue] : kContainerStates) {
    if (model == state) return wireValue;
  }
  // Reached only by a model state that has no row in the table.
  return wire::v1::CONTAINER_STATE_UNSPECIFIED;
}

ContainerState fromProto(wire::v1::ContainerState state) {
  const wire::v1::ContainerState known = wire::readContainerState(state);
  for (const auto& [model, wireValue] : kContainerStates) {
    if (wireValue == known) return model;
  }
  // Every known wire state is in the table.
  return ContainerState::stopped;
}

wire::v1::InstallPhase toProto(InstallPhase phase) {
  return static_cast<wire::v1::InstallPhase>(positionPlusOne(phase));
}

InstallPhase fromProto(wire::v1::InstallPhase phase) {
  // Reading rules come first here too, since the position lookup cannot take an arbitrary number
  // from a peer.
  return fromPositionPlusOne<InstallPhase>(wire::readInstallPhase(phase));
}

}  // namespace mirn
