/*
 * Converts the items of the engine's update streams between model values and wire messages.
 * Instances nested in an update go through the instance conversions, so this code handles only the
 * fields around them. Single state updates are only written here, while snapshots and
 * configuration changes go both ways.
 */
#include "logic/conversions/stream_conversions.h"

#include "logic/conversions/instance_conversions.h"
#include "platform/raw_enum.h"
#include "platform/unicode.h"

namespace mirn {

wire::v1::InstanceStateUpdate toProto(const InstanceStateUpdate& update) {
  wire::v1::InstanceStateUpdate message;
  *message.mutable_instance() = toProto(update.instance);
  message.set_event_type(update.eventType);
  // Without a message the field is left untouched, but an empty text is still set.
  if (update.message) message.set_message(decodeUtf8Lossily(*update.message));
  return message;
}

wire::v1::AllInstancesStateUpdate toProto(const AllInstancesSnapshot& snapshot, const std::string& eventType) {
  wire::v1::AllInstancesStateUpdate message;
  for (const auto& instance : snapshot.instances) *message.add_instances() = toProto(instance);
  message.set_event_type(eventType);
  // The order travels as its own list of ids beside the instances, and nothing here checks that
  // the two agree.
  for (const auto& id : snapshot.instanceOrder) message.add_instance_order(id);
  message.set_order_version(snapshot.orderVersion);
  return message;
}

AllInstancesSnapshot fromProto(const wire::v1::AllInstancesStateUpdate& update) {
  AllInstancesSnapshot snapshot{.instances = {},
                                .instanceOrder = {update.instance_order().begin(), update.instance_order().end()},
                                .orderVersion = update.order_version()};
  for (const auto& instance : update.instances()) snapshot.instances.push_back(fromProto(instance));
  return snapshot;
}

wire::v1::ConfigurationChangeEvent toProto(const ConfigurationChangeEvent& event) {
  wire::v1::ConfigurationChangeEvent message;
  message.set_instance_id(event.instanceId);
  message.set_configuration_type(std::string(rawValue(event.changeType)));
  return message;
}

std::optional<ConfigurationChangeEvent> fromProto(const wire::v1::ConfigurationChangeEvent& event) {
  // The type is plain text on the wire, so it is checked before an event is built, and an unknown
  // one drops the instance id with it.
  const auto changeType = fromRawValue<ConfigurationChangeEvent::ChangeType>(event.configuration_type());
  if (!changeType) return std::nullopt;
  return ConfigurationChangeEvent{.instanceId = event.instance_id(), .changeType = *changeType};
}

}  // namespace mirn
