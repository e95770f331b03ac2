// Health checks: the kind of probe, one configured check and the outcome of
// running one check against one container.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

enum class HealthCheckType { http, command };

template <>
struct RawEnum<HealthCheckType> {
  static constexpr std::string_view typeName = "HealthCheckType";
  static constexpr std::array cases = {
      std::pair{HealthCheckType::http, std::string_view{"http"}},
      std::pair{HealthCheckType::command, std::string_view{"command"}},
  };
};

// One configured check. The fields are not tied to the type: the runner reads
// `path`, `expectedStatus` and `followRedirects` for http checks and `command`
// for command checks.
struct HealthCheckConfig {
  HealthCheckType type;
  std::string description;
  std::optional<std::string> path;
  // The status that passes an http check; the runner uses 200 when absent.
  std::optional<std::int64_t> expectedStatus;
  bool followRedirects;
  std::optional<std::vector<std::string>> command;
  std::int64_t intervalSeconds;
  std::int64_t timeoutSeconds;
  // Attempts after the first one.
  std::int64_t retries;
  // Failed attempts within this grace period do not count.
  std::int64_t startPeriodSeconds;

  // A check is identified by its description; nothing keeps two checks of one
  // container from sharing it.
  const std::string& id() const { return description; }

  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

// Decoding fills these in for missing or null keys.
inline constexpr std::int64_t kDefaultHealthCheckIntervalSeconds = 30;
inline constexpr std::int64_t kDefaultHealthCheckTimeoutSeconds = 10;
inline constexpr std::int64_t kDefaultHealthCheckRetries = 3;
inline constexpr std::int64_t kDefaultHealthCheckStartPeriodSeconds = 60;

// The outcome of one check of one container, as the runner reports it.
struct HealthCheckResult {
  std::string containerName;
  std::string checkDescription;
  // "http" or "command"; "none" for the single result of a container without checks.
  std::string checkType;
  bool passed;
  std::string message;
  std::optional<std::string> output;
  // 0 for a check that never ran.
  std::int64_t attempts;
  // Seconds.
  double duration;
};

template <>
struct Coding<HealthCheckConfig> {
  static HealthCheckConfig decode(const Decoder& d);
  static void encode(Encoder& e, const HealthCheckConfig& v);
};

template <>
struct Coding<HealthCheckResult> {
  static HealthCheckResult decode(const Decoder& d);
  static void encode(Encoder& e, const HealthCheckResult& v);
};

}  // namespace mirn
