// Instance states, container states and install phases on the wire. Instance
// states and install phases are numbered by model position plus one; the
// container states have their own table (waiting is 8). Unspecified and
// unknown values read as `stopped` for the states and `failed` for the phase.
#pragma once

#include "logic/conversions/wire_namespaces.h"
#include "models/install_progress.h"
#include "models/instance_state.h"

namespace mirn {

wire::v1::InstanceState toProto(InstanceState state);
InstanceState fromProto(wire::v1::InstanceState state);

wire::v1::ContainerState toProto(ContainerState state);
ContainerState fromProto(wire::v1::ContainerState state);

wire::v1::InstallPhase toProto(InstallPhase phase);
InstallPhase fromProto(wire::v1::InstallPhase phase);

}  // namespace mirn
