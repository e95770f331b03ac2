/*
 * Turns a compose healthcheck block into the engine's command check, and reads and writes the
 * healthcheck and deploy blocks. Durations stay text from decode to encode and are parsed only in
 * toHealthCheckConfig, so one that cannot be parsed is still written back as it was.
 */
#include "compose/compose_healthcheck.h"

#include "compose/value_grammars.h"

namespace mirn {

namespace {

// Strips the compose marker: {"CMD-SHELL", "curl", "-f"} becomes {"/bin/sh", "-c", "curl -f"}, one
// script text for the shell.
std::vector<std::string> commandOf(const std::vector<std::string>& test) {
  if (test.empty()) return {};
  if (test.front() == "CMD-SHELL") {
    std::string joined;
    for (std::size_t i = 1; i < test.size(); ++i) {
      if (i > 1) joined += ' ';
      joined += test[i];
    }
    return {"/bin/sh", "-c", joined};
  }
  // A lone "CMD" gives an empty command. A list without a marker is returned whole, with no shell
  // put before it.
  if (test.front() == "CMD") return {test.begin() + 1, test.end()};
  return test;
}

std::int64_t secondsOr(const std::optional<std::string>& duration, std::int64_t fallback) {
  if (!duration) return fallback;
  // An unreadable duration falls back as silently as an absent one.
  return parseDurationString(*duration).value_or(fallback);
}

}  // namespace

std::optional<HealthCheckConfig> ComposeHealthcheck::toHealthCheckConfig() const {
  // The emptiness test guards front(). An empty `test` does not turn the check off: it yields a
  // check with an empty command.
  if (!test.empty() && test.front() == "NONE") return std::nullopt;
  return HealthCheckConfig{
      .type = HealthCheckType::command,
      .description = std::string(kComposeHealthCheckDescription),
      .path = std::nullopt,
      .expectedStatus = std::nullopt,
      .followRedirects = true,
      .command = commandOf(test),
      .intervalSeconds = secondsOr(interval, kDefaultHealthCheckIntervalSeconds),
      .timeoutSeconds = secondsOr(timeout, kDefaultHealthCheckTimeoutSeconds),
      .retries = retries.value_or(kDefaultHealthCheckRetries),
      .startPeriodSeconds = secondsOr(startPeriod, kDefaultHealthCheckStartPeriodSeconds),
  };
}

ComposeHealthcheck Coding<ComposeHealthcheck>::decode(const Decoder& d) {
  auto test = d.decode<std::vector<std::string>>("test");
  auto interval = d.decodeIfPresent<std::string>("interval");
  auto timeout = d.decodeIfPresent<std::string>("timeout");
  const auto retries = d.decodeIfPresent<std::int64_t>("retries");
  auto startPeriod = d.decodeIfPresent<std::string>("start_period");
  // Filled by position, so this must follow the field order of the struct; swapped durations would
  // still compile.
  return {std::move(test), std::move(interval), std::move(timeout), retries, std::move(startPeriod)};
}

void Coding<ComposeHealthcheck>::encode(Encoder& e, const ComposeHealthcheck& v) {
  e.encode("test", v.test);
  e.encodeIfPresent("interval", v.interval);
  e.encodeIfPresent("timeout", v.timeout);
  e.encodeIfPresent("retries", v.retries);
  e.encodeIfPresent("start_period", v.startPeriod);
}

ComposeResourceLimits Coding<ComposeResourceLimits>::decode(const Decoder& d) {
  auto cpus = d.decodeIfPresent<std::string>("cpus");
  auto memory = d.decodeIfPresent<std::string>("memory");
  return {std::move(cpus), std::move(memory)};
}

void Coding<ComposeResourceLimits>::encode(Encoder& e, const ComposeResourceLimits& v) {
  // Both keys may be absent and would then write nothing, so the mapping itself comes first.
  e.encodeEmptyMapping();
  e.encodeIfPresent("cpus", v.cpus);
  e.encodeIfPresent("memory", v.memory);
}

ComposeResources Coding<ComposeResources>::decode(const Decoder& d) {
  return {d.decodeIfPresent<ComposeResourceLimits>("limits")};
}

void Coding<ComposeResources>::encode(Encoder& e, const ComposeResources& v) {
  e.encodeEmptyMapping();
  e.encodeIfPresent("limits", v.limits);
}

ComposeDeploy Coding<ComposeDeploy>::decode(const Decoder& d) {
  // Two levels of optional keep an absent "resources" apart from one that is present without
  // "limits".
  return {d.decodeIfPresent<ComposeResources>("resources")};
}

void Coding<ComposeDeploy>::encode(Encoder& e, const ComposeDeploy& v) {
  e.encodeEmptyMapping();
  e.encodeIfPresent("resources", v.resources);
}

}  // namespace mirn
