/*
 * Converts the measurements of single containers and the per-instance collection that maps
 * container keys to them. The collection's conversions call the single ones for each entry. Times
 * pass through the shared time conversion and come back to the microsecond.
 */
#include "logic/conversions/metrics_conversions.h"

#include "logic/conversions/scalar_conversions.h"

namespace mirn {

wire::v1::ResourceMetrics toProto(const ResourceMetrics& metrics) {
  wire::v1::ResourceMetrics message;
  message.set_cpu_usage_percent(metrics.cpuUsagePercent);
  message.set_memory_usage_bytes(metrics.memoryUsageBytes);
  message.set_memory_limit_bytes(metrics.memoryLimitBytes);
  message.set_timestamp(toProtoTime(metrics.timestamp));
  return message;
}

// A message without a timestamp gives 0 seconds, which reads as the epoch.
ResourceMetrics fromProto(const wire::v1::ResourceMetrics& message) {
  return ResourceMetrics{
      .cpuUsagePercent = message.cpu_usage_percent(),
      .memoryUsageBytes = message.memory_usage_bytes(),
      .memoryLimitBytes = message.memory_limit_bytes(),
      .timestamp = fromProtoTime(message.timestamp()),
  };
}

wire::v1::InstanceResourceMetrics toProto(const InstanceResourceMetrics& metrics) {
  wire::v1::InstanceResourceMetrics message;
  for (const auto& [container, containerMetrics] : metrics.containerMetrics) {
    (*message.mutable_container_metrics())[container] = toProto(containerMetrics);
  }
  // The collection has a time of its own, carried separately from those of its entries and not
  // derived from them.
  message.set_timestamp(toProtoTime(metrics.timestamp));
  return message;
}

InstanceResourceMetrics fromProto(const wire::v1::InstanceResourceMetrics& message) {
  InstanceResourceMetrics metrics{.containerMetrics = {}, .timestamp = fromProtoTime(message.timestamp())};
  for (const auto& [container, containerMetrics] : message.container_metrics()) {
    // Keys are unique in the message's map, so emplace keeps every entry.
    metrics.containerMetrics.emplace(container, fromProto(containerMetrics));
  }
  return metrics;
}

}  // namespace mirn
