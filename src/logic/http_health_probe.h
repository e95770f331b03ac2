// One HTTP GET as a health-check attempt, compared against the expected
// status code. Proxies from the environment are never used: a check must
// reach the container, not a proxy.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace mirn {

struct HTTPHealthCheckResult {
  // A response came back with the expected status code.
  bool passed;
  // Absent when no response came back.
  std::optional<std::int64_t> statusCode;
  // Why no response came back; absent when there was one.
  std::optional<std::string> error;
  // The response was a redirect to another host, which was not followed:
  // passed whatever its status code.
  bool redirectNotFollowed = false;

  friend bool operator==(const HTTPHealthCheckResult&, const HTTPHealthCheckResult&) = default;
};

// The longest redirect chain followed when the check follows redirects.
inline constexpr long kMaxHealthCheckRedirects = 16;

// Blocks for at most `timeoutSeconds`, redirects included (a value that is
// not positive waits up to 60 seconds, so an attempt always ends). With
// redirects refused, a 3xx answer is the response compared. A redirect is
// followed only to the host of `url` (any port or scheme): a check never
// sends a request to another host, such as the host's own loopback, which a
// container could name. Never fails.
HTTPHealthCheckResult probeHTTP(const std::string& url, std::int64_t expectedStatus, double timeoutSeconds,
                                bool followRedirects);

// probeHTTP on the worker pool, awaited.
asio::awaitable<HTTPHealthCheckResult> performHTTPHealthCheck(std::string url, std::int64_t expectedStatus,
                                                              double timeoutSeconds, bool followRedirects);

}  // namespace mirn
