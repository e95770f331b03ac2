/*
 * Converts images, volumes, ports and resource limits in both directions, and health checks from
 * the wire only. Times, 32-bit integers and protocols go through the shared scalar conversions, so
 * out-of-range numbers are clamped in the same way throughout. Optional model values map to field
 * presence: none leaves the field unset, and an unset field reads as none.
 */
#include "logic/conversions/container_conversions.h"

#include "logic/conversions/scalar_conversions.h"

namespace mirn {

wire::v1::ImageInfo toProto(const ImageInfo& image) {
  wire::v1::ImageInfo message;
  message.set_reference(image.reference);
  message.set_digest(image.digest);
  message.set_size_bytes(image.sizeBytes);
  // The time crosses as a double of seconds and is read back to the microsecond, so finer digits
  // of `pulledAt` are lost on a round trip.
  message.set_pulled_at(toProtoTime(image.pulledAt));
  return message;
}

ImageInfo fromProto(const wire::v1::ImageInfo& message) {
  return ImageInfo{
      .reference = message.reference(),
      .digest = message.digest(),
      .sizeBytes = message.size_bytes(),
      .pulledAt = fromProtoTime(message.pulled_at()),
  };
}

wire::v1::VolumeMount toProto(const VolumeMount& volume) {
  wire::v1::VolumeMount message;
  message.set_host_path(volume.hostPath);
  message.set_container_path(volume.containerPath);
  message.set_read_only(volume.readOnly);
  return message;
}

VolumeMount fromProto(const wire::v1::VolumeMount& message) {
  return VolumeMount{
      .hostPath = message.host_path(), .containerPath = message.container_path(), .readOnly = message.read_only()};
}

wire::v1::ExposedPort toProto(const ExposedPort& port) {
  wire::v1::ExposedPort message;
  message.set_container_port(toProtoInt32(port.containerPort));
  // Set only when there is a host port: writing 0 instead would make the reader see a port where
  // the model has none.
  if (port.hostPort) message.set_host_port(toProtoInt32(*port.hostPort));
  message.set_protocol(toProto(port.protocol_));
  if (port.description) message.set_description(*port.description);
  return message;
}

ExposedPort fromProto(const wire::v1::ExposedPort& message) {
  ExposedPort port{
      .containerPort = message.container_port(),
      .hostPort = std::nullopt,
      .protocol_ = transportProtocolFromProto(message.protocol()),
      .description = std::nullopt,
  };
  if (message.has_host_port()) port.hostPort = message.host_port();
  // Presence alone is not enough here, because a description that was set to "" still counts as
  // present.
  if (message.has_description() && !message.description().empty()) port.description = message.description();
  return port;
}

wire::v1::ResourceLimits toProto(const ResourceLimits& limits) {
  wire::v1::ResourceLimits message;
  if (limits.cpuCores) message.set_cpu_cores(*limits.cpuCores);
  // Memory is 64-bit in the model, so 3000000000 is sent as 2147483647; the CPU cores are passed
  // on without such a limit.
  if (limits.memoryMB) message.set_memory_mb(toProtoInt32(*limits.memoryMB));
  return message;
}

ResourceLimits fromProto(const wire::v1::ResourceLimits& message) {
  ResourceLimits limits;
  if (message.has_cpu_cores()) limits.cpuCores = message.cpu_cores();
  if (message.has_memory_mb()) limits.memoryMB = message.memory_mb();
  return limits;
}

HealthCheckConfig fromProto(const wire::v1::HealthCheck& message) {
  // The message is first put into the legacy form, and convertedLegacyHealthCheck builds the
  // current configuration from it. The command vector is constructed even from an empty list, so
  // the converter gets an empty command and not a missing one.
  return convertedLegacyHealthCheck(LegacyHealthCheck{
      .command = std::vector<std::string>(message.command().begin(), message.command().end()),
      .intervalSeconds = message.interval_seconds(),
      .timeoutSeconds = message.timeout_seconds(),
      .retries = message.retries(),
      .startPeriodSeconds = message.start_period_seconds(),
  });
}

}  // namespace mirn
