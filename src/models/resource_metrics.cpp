/*
 * Derives percentages, totals and display text from raw CPU and memory figures, and converts the
 * figures to and from their coded form. An instance's totals are folded over its container map,
 * and its percentage is then taken from the two byte totals, not averaged from the containers'
 * percentages. Single containers and whole instances both reduce to the same kind of sample, which
 * takes a new random id each time it is made.
 */
#include "models/resource_metrics.h"

#include <limits>

#include "platform/byte_count.h"

namespace mirn {

namespace {

// Divides first and multiplies second, in double, as the figures are shown.
double percentOf(std::uint64_t usage, std::uint64_t limit) {
  // In double arithmetic a zero limit would give infinity or NaN instead of stopping.
  if (limit == 0) return 0;
  // 512 of 2048 gives 0.25 and then 25; an integer division would give 0. 3072 of 2048 gives 150.
  return static_cast<double>(usage) / static_cast<double>(limit) * 100;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, because a + b may already have wrapped, while largest - a cannot. With
  // a one below the largest value and b = 3, the room left is 1, so the result is the largest
  // value.
  return b > largest - a ? largest : a + b;
}

}  // namespace

double ResourceMetrics::memoryUsagePercent() const { return percentOf(memoryUsageBytes, memoryLimitBytes); }

std::string ResourceMetrics::formattedMemoryUsage() const {
  const std::string usage = formatByteCount(memoryUsageBytes, ByteCountStyle::memory);
  if (memoryLimitBytes == 0) return usage;
  return usage + " / " + formatByteCount(memoryLimitBytes, ByteCountStyle::memory);
}

ResourceSample ResourceSample::from(const ResourceMetrics& metrics) {
  return ResourceSample{Uuid::random(), metrics.timestamp, metrics.cpuUsagePercent, metrics.memoryUsagePercent()};
}

double InstanceResourceMetrics::totalCpuPercent() const {
  double total = 0;
  // A sum, not an average: containers at 80 and 70 give 150, and an empty map gives 0.
  for (const auto& [name, metrics] : containerMetrics) total += metrics.cpuUsagePercent;
  return total;
}

std::uint64_t InstanceResourceMetrics::totalMemoryBytes() const {
  std::uint64_t total = 0;
  for (const auto& [name, metrics] : containerMetrics) total = saturatingSum(total, metrics.memoryUsageBytes);
  return total;
}

std::uint64_t InstanceResourceMetrics::totalMemoryLimitBytes() const {
  std::uint64_t total = 0;
  // A container without a limit adds 0, so the total is 0 only when none has a limit.
  for (const auto& [name, metrics] : containerMetrics) total = saturatingSum(total, metrics.memoryLimitBytes);
  return total;
}

double InstanceResourceMetrics::totalMemoryPercent() const {
  return percentOf(totalMemoryBytes(), totalMemoryLimitBytes());
}

ResourceSample InstanceResourceMetrics::asSample() const {
  // Takes the time of the gathering, not that of a single container's figures.
  return ResourceSample{Uuid::random(), timestamp, totalCpuPercent(), totalMemoryPercent()};
}

ResourceMetrics Coding<ResourceMetrics>::decode(const Decoder& d) {
  const double cpu = d.decode<double>("cpuUsagePercent");
  const auto usage = d.decode<std::uint64_t>("memoryUsageBytes");
  const auto limit = d.decode<std::uint64_t>("memoryLimitBytes");
  const Date timestamp = d.decode<Date>("timestamp");
  // Filled by position, so the order must follow the struct's fields: usage and limit have the
  // same type, and swapping them would still compile.
  return ResourceMetrics{cpu, usage, limit, timestamp};
}

void Coding<ResourceMetrics>::encode(Encoder& e, const ResourceMetrics& v) {
  e.encode("cpuUsagePercent", v.cpuUsagePercent);
  e.encode("memoryUsageBytes", v.memoryUsageBytes);
  e.encode("memoryLimitBytes", v.memoryLimitBytes);
  e.encode("timestamp", v.timestamp);
}

InstanceResourceMetrics Coding<InstanceResourceMetrics>::decode(const Decoder& d) {
  auto containerMetrics = d.decode<std::map<std::string, ResourceMetrics>>("containerMetrics");
  const Date timestamp = d.decode<Date>("timestamp");
  return InstanceResourceMetrics{std::move(containerMetrics), timestamp};
}

void Coding<InstanceResourceMetrics>::encode(Encoder& e, const InstanceResourceMetrics& v) {
  e.encode("containerMetrics", v.containerMetrics);
  e.encode("timestamp", v.timestamp);
}

}  // namespace mirn
