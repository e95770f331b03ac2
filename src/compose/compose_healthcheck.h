// The standard "healthcheck" and "deploy" blocks of a compose service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/health_check.h"
#include "platform/coding.h"

namespace mirn {

struct ComposeHealthcheck {
  // The check command in compose form: "CMD", "CMD-SHELL" or "NONE" first,
  // or the command itself.
  std::vector<std::string> test;
  // Durations as written (see parseDurationString).
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::int64_t> retries;
  std::optional<std::string> startPeriod;

  // The engine's command check for this block, with the defaults for missing
  // or unreadable settings; nothing when the first item of `test` is exactly
  // "NONE", which turns the check off in compose.
  std::optional<HealthCheckConfig> toHealthCheckConfig() const;

  friend bool operator==(const ComposeHealthcheck&, const ComposeHealthcheck&) = default;
};

inline constexpr std::string_view kComposeHealthCheckDescription = "Container health check";

// Texts as written, so "0.50" stays "0.50".
struct ComposeResourceLimits {
  std::optional<std::string> cpus;
  // A size in the memory grammar (see parseMemoryString).
  std::optional<std::string> memory;

  friend bool operator==(const ComposeResourceLimits&, const ComposeResourceLimits&) = default;
};

struct ComposeResources {
  std::optional<ComposeResourceLimits> limits;

  friend bool operator==(const ComposeResources&, const ComposeResources&) = default;
};

struct ComposeDeploy {
  std::optional<ComposeResources> resources;

  friend bool operator==(const ComposeDeploy&, const ComposeDeploy&) = default;
};

// "test" must be a sequence; the other keys are written only when present, in
// the order test, interval, timeout, retries, start_period.
template <>
struct Coding<ComposeHealthcheck> {
  static ComposeHealthcheck decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeHealthcheck& v);
};

template <>
struct Coding<ComposeResourceLimits> {
  static ComposeResourceLimits decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeResourceLimits& v);
};

template <>
struct Coding<ComposeResources> {
  static ComposeResources decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeResources& v);
};

template <>
struct Coding<ComposeDeploy> {
  static ComposeDeploy decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeDeploy& v);
};

}  // namespace mirn
