// CPU and memory figures: one container's use at one moment, an instance's
// containers gathered at one moment, and a reduced point of a series.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/coding.h"
#include "platform/uuid.h"

namespace mirn {

struct ResourceMetrics {
  double cpuUsagePercent;
  std::uint64_t memoryUsageBytes;
  // 0 means no limit.
  std::uint64_t memoryLimitBytes;
  Date timestamp;

  // Usage over limit in percent; 0 without a limit. Not clamped at 100.
  double memoryUsagePercent() const;
  // Usage in memory units ("1.5 MB"), then " / " and the limit when there is one.
  std::string formattedMemoryUsage() const;

  friend bool operator==(const ResourceMetrics&, const ResourceMetrics&) = default;
};

// One point of a series of samples. It has no coded form.
struct ResourceSample {
  Uuid id;
  Date timestamp;
  double cpuPercent;
  double memoryPercent;

  // A sample of the metrics, with a fresh id.
  static ResourceSample from(const ResourceMetrics& metrics);

  friend bool operator==(const ResourceSample&, const ResourceSample&) = default;
};

struct InstanceResourceMetrics {
  // Keyed by container name.
  std::map<std::string, ResourceMetrics> containerMetrics;
  Date timestamp;

  double totalCpuPercent() const;
  // The byte totals saturate at the largest unsigned 64-bit value rather than wrap.
  std::uint64_t totalMemoryBytes() const;
  std::uint64_t totalMemoryLimitBytes() const;
  // Total usage over total limit in percent; 0 when no container has a limit.
  double totalMemoryPercent() const;
  // A sample of the totals, with a fresh id on every call.
  ResourceSample asSample() const;

  friend bool operator==(const InstanceResourceMetrics&, const InstanceResourceMetrics&) = default;
};

template <>
struct Coding<ResourceMetrics> {
  static ResourceMetrics decode(const Decoder& d);
  static void encode(Encoder& e, const ResourceMetrics& v);
};

template <>
struct Coding<InstanceResourceMetrics> {
  static InstanceResourceMetrics decode(const Decoder& d);
  static void encode(Encoder& e, const InstanceResourceMetrics& v);
};

}  // namespace mirn
