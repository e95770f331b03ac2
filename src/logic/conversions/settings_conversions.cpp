/*
 * Converts an instance's resolved settings: ports, environment variables and memory limits, each
 * labelled with its container's name. The override, custom and removed flags are copied as they
 * stand and are not worked out again from the values. Numbers are clamped to 32 bits on writing,
 * and optional values are carried by field presence.
 */
#include "logic/conversions/settings_conversions.h"

#include "logic/conversions/scalar_conversions.h"

namespace mirn {

wire::v1::PortMapping toProto(const ResolvedPort& port) {
  wire::v1::PortMapping message;
  message.set_container_name(port.containerName);
  message.set_container_port(toProtoInt32(port.containerPort));
  // A port without a host side leaves the field unset, which fromProto turns back into none and
  // not into 0.
  if (port.hostPort) message.set_host_port(toProtoInt32(*port.hostPort));
  message.set_protocol(toProto(port.protocol_));
  if (port.description) message.set_description(*port.description);
  message.set_is_overridden(port.isOverridden);
  return message;
}

ResolvedPort fromProto(const wire::v1::PortMapping& message) {
  ResolvedPort port{
      .containerName = message.container_name(),
      .containerPort = message.container_port(),
      .hostPort = std::nullopt,
      .protocol_ = transportProtocolFromProto(message.protocol()),
      .description = std::nullopt,
      .isOverridden = message.is_overridden(),
  };
  if (message.has_host_port()) port.hostPort = message.host_port();
  // Presence alone decides here, so "" survives the trip. The ExposedPort conversion differs: it
  // reads an empty description as none.
  if (message.has_description()) port.description = message.description();
  return port;
}

wire::v1::EnvironmentVariable toProto(const ResolvedEnvironmentVariable& variable) {
  wire::v1::EnvironmentVariable message;
  message.set_container_name(variable.containerName);
  message.set_name(variable.name);
  message.set_value(variable.value);
  // Presence separates a variable whose template default is "" from one that has no default at
  // all.
  if (variable.templateDefault) message.set_template_default(*variable.templateDefault);
  if (variable.description) message.set_description(*variable.description);
  message.set_is_overridden(variable.isOverridden);
  message.set_is_custom(variable.isCustom);
  message.set_is_removed(variable.isRemoved);
  return message;
}

ResolvedEnvironmentVariable fromProto(const wire::v1::EnvironmentVariable& message) {
  // A variable that goes to the wire and back loses its category, format and group, so the result
  // cannot replace the original where those matter.
  ResolvedEnvironmentVariable variable{
      .containerName = message.container_name(),
      .name = message.name(),
      .value = message.value(),
      .templateDefault = std::nullopt,
      .description = std::nullopt,
      .category = std::nullopt,
      .format = std::nullopt,
      .group = std::nullopt,
      .isOverridden = message.is_overridden(),
      .isCustom = message.is_custom(),
      .isRemoved = message.is_removed(),
  };
  if (message.has_template_default()) variable.templateDefault = message.template_default();
  if (message.has_description()) variable.description = message.description();
  return variable;
}

wire::v1::ResourceLimitEntry toProto(const ResolvedResourceLimits& limits) {
  wire::v1::ResourceLimitEntry message;
  message.set_container_name(limits.containerName);
  // Both amounts are clamped separately: 3000000000 and 4000000000 would both be sent as
  // 2147483647. The override flag below is copied from the model, so it still tells an overridden
  // limit apart when the two numbers have become equal.
  message.set_memory_mb(toProtoInt32(limits.memoryMB));
  message.set_template_default_memory_mb(toProtoInt32(limits.templateDefaultMemoryMB));
  message.set_is_overridden(limits.isOverridden);
  return message;
}

ResolvedResourceLimits fromProto(const wire::v1::ResourceLimitEntry& message) {
  // Both amounts are read without a presence check, so a field the sender left out gives 0.
  return ResolvedResourceLimits{
      .containerName = message.container_name(),
      .memoryMB = message.memory_mb(),
      .templateDefaultMemoryMB = message.template_default_memory_mb(),
      .isOverridden = message.is_overridden(),
  };
}

}  // namespace mirn
