/*
 * Converts configured checks and their results to and from keyed form. A configuration is read
 * leniently: only the type and the description are required, and settings left out either stay
 * absent or take a default. A result is read strictly, with its output as the one optional key.
 */
#include "models/health_check.h"

namespace mirn {

HealthCheckConfig Coding<HealthCheckConfig>::decode(const Decoder& d) {
  // Keys are read in their written order, so the first bad key is the one reported.
  auto type = d.decode<HealthCheckType>("type");
  auto description = d.decode<std::string>("description");
  // Whether path, status or command fits the type is not checked here: an http check without a
  // path still decodes, so code using the configuration has to handle the absent value.
  auto path = d.decodeIfPresent<std::string>("path");
  auto expectedStatus = d.decodeIfPresent<std::int64_t>("expectedStatus");
  // Redirects are followed unless the document explicitly says false.
  const bool followRedirects = d.decodeIfPresent<bool>("followRedirects").value_or(true);
  auto command = d.decodeIfPresent<std::vector<std::string>>("command");
  // Defaults replace only missing values. An explicit 0 is kept, so `retries: 0` stays 0 and does
  // not become 3.
  const auto interval = d.decodeIfPresent<std::int64_t>("intervalSeconds").value_or(kDefaultHealthCheckIntervalSeconds);
  const auto timeout = d.decodeIfPresent<std::int64_t>("timeoutSeconds").value_or(kDefaultHealthCheckTimeoutSeconds);
  const auto retries = d.decodeIfPresent<std::int64_t>("retries").value_or(kDefaultHealthCheckRetries);
  const auto startPeriod =
      d.decodeIfPresent<std::int64_t>("startPeriodSeconds").value_or(kDefaultHealthCheckStartPeriodSeconds);
  return HealthCheckConfig{
      .type = type,
      .description = std::move(description),
      .path = std::move(path),
      .expectedStatus = expectedStatus,
      .followRedirects = followRedirects,
      .command = std::move(command),
      .intervalSeconds = interval,
      .timeoutSeconds = timeout,
      .retries = retries,
      .startPeriodSeconds = startPeriod,
  };
}

// Defaults are written out like given values. A check read with only a type and a description
// comes back with seven keys, among them an interval of 30, a timeout of 10, 3 retries and a start
// period of 60. A later change of the defaults therefore does not affect checks already written.
void Coding<HealthCheckConfig>::encode(Encoder& e, const HealthCheckConfig& v) {
  e.encode("type", v.type);
  e.encode("description", v.description);
  e.encodeIfPresent("path", v.path);
  e.encodeIfPresent("expectedStatus", v.expectedStatus);
  e.encode("followRedirects", v.followRedirects);
  e.encodeIfPresent("command", v.command);
  e.encode("intervalSeconds", v.intervalSeconds);
  e.encode("timeoutSeconds", v.timeoutSeconds);
  e.encode("retries", v.retries);
  e.encode("startPeriodSeconds", v.startPeriodSeconds);
}

HealthCheckResult Coding<HealthCheckResult>::decode(const Decoder& d) {
  auto containerName = d.decode<std::string>("containerName");
  auto checkDescription = d.decode<std::string>("checkDescription");
  // Kept as plain text, not as HealthCheckType, because "none" is a legal value here and the enum
  // has no such case.
  auto checkType = d.decode<std::string>("checkType");
  const bool passed = d.decode<bool>("passed");
  auto message = d.decode<std::string>("message");
  auto output = d.decodeIfPresent<std::string>("output");
  const auto attempts = d.decode<std::int64_t>("attempts");
  const double duration = d.decode<double>("duration");
  return HealthCheckResult{
      .containerName = std::move(containerName),
      .checkDescription = std::move(checkDescription),
      .checkType = std::move(checkType),
      .passed = passed,
      .message = std::move(message),
      .output = std::move(output),
      .attempts = attempts,
      .duration = duration,
  };
}

void Coding<HealthCheckResult>::encode(Encoder& e, const HealthCheckResult& v) {
  e.encode("containerName", v.containerName);
  e.encode("checkDescription", v.checkDescription);
  e.encode("checkType", v.checkType);
  e.encode("passed", v.passed);
  e.encode("message", v.message);
  // Absent output leaves the key out, whereas an empty message is still written.
  e.encodeIfPresent("output", v.output);
  e.encode("attempts", v.attempts);
  e.encode("duration", v.duration);
}

}  // namespace mirn
