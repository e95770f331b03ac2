// The elements of the instance-state, all-instances and configuration-change
// streams on the wire.
#pragma once

#include <optional>
#include <string>

#include "logic/conversions/wire_namespaces.h"
#include "models/configuration_change_event.h"
#include "models/container_service_protocol.h"
#include "models/instance_state_update.h"

namespace mirn {

// The message only when the update has one; its text with invalid UTF-8
// replaced, so the message encodes.
wire::v1::InstanceStateUpdate toProto(const InstanceStateUpdate& update);

// `eventType` is the sender's: the engine says "initial_state" on a call's
// first message and "instance_updated" later. No changed instance id is set.
wire::v1::AllInstancesStateUpdate toProto(const AllInstancesSnapshot& snapshot, const std::string& eventType);
// The event type and changed instance id are not read.
AllInstancesSnapshot fromProto(const wire::v1::AllInstancesStateUpdate& update);

// The change type as its raw value.
wire::v1::ConfigurationChangeEvent toProto(const ConfigurationChangeEvent& event);
// Nothing for a change type that is not one of the three raw values.
std::optional<ConfigurationChangeEvent> fromProto(const wire::v1::ConfigurationChangeEvent& event);

}  // namespace mirn
