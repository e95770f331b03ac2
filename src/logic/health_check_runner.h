// Decides whether a started container is healthy: runs each health check of
// a target with a bounded number of attempts, a pause between attempts, a
// timeout per attempt and an optional start period in which failures do not
// end the check, all under one deadline. It returns one result per check and
// never fails.
//
// Deadlines, start periods and pauses use the boot-time clock, which keeps
// counting through suspend. Once the awaiting coroutine is cancelled, the
// runner makes no further attempt or pause: the current check fails with the
// attempts made, and every later check fails with none.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logic/health_check_context.h"
#include "logic/mirn_logger.h"
#include "models/health_check.h"
#include "platform/clocks.h"

namespace mirn {

class HealthCheckRunner {
 public:
  // Receives progress lines; called on the runner's coroutine, once per line.
  using Progress = std::function<void(const std::string&)>;

  explicit HealthCheckRunner(Progress onProgress = nullptr);
  virtual ~HealthCheckRunner() = default;

  // Every target under one budget; results in target order, then check order.
  // No start period applies.
  virtual asio::awaitable<std::vector<HealthCheckResult>> runAllChecks(std::vector<HealthCheckTarget> targets,
                                                                       const HealthCheckContext& context,
                                                                       ContinuousClock::duration budget);

  // One result per check, or one skipped result for a target without checks.
  // Start periods count from `gracePeriodStart` when given.
  virtual asio::awaitable<std::vector<HealthCheckResult>> runChecks(
      HealthCheckTarget target, const HealthCheckContext& context, ContinuousClock::duration budget,
      std::optional<ContinuousClock::time_point> gracePeriodStart = std::nullopt);

 private:
  struct AttemptOutcome {
    bool passed;
    // The passed result's message (HTTP checks); a command check passes as "Command succeeded".
    std::string passMessage;
    // A passing command's output, or a failed attempt's failure text.
    std::optional<std::string> text;
  };
  using Attempt = std::function<asio::awaitable<AttemptOutcome>(std::int64_t attempt, std::int64_t maxAttempts)>;

  asio::awaitable<std::vector<HealthCheckResult>> runChecksUncancellable(
      const HealthCheckTarget& target, const HealthCheckContext& context, ContinuousClock::duration budget,
      std::optional<ContinuousClock::time_point> gracePeriodStart);
  // `warnedOfRedirect`: whether a redirect to another host was logged for
  // the target already (once per run of its checks).
  asio::awaitable<HealthCheckResult> runHTTPCheck(const HealthCheckConfig& check, const HealthCheckTarget& target,
                                                  const HealthCheckContext& context,
                                                  ContinuousClock::time_point deadline,
                                                  std::optional<ContinuousClock::time_point> origin,
                                                  bool& warnedOfRedirect);
  asio::awaitable<HealthCheckResult> runCommandCheck(const HealthCheckConfig& check, const HealthCheckTarget& target,
                                                     const HealthCheckContext& context,
                                                     ContinuousClock::time_point deadline,
                                                     std::optional<ContinuousClock::time_point> origin);
  asio::awaitable<HealthCheckResult> attemptLoop(const HealthCheckConfig& check, const std::string& name,
                                                 ContinuousClock::time_point deadline,
                                                 std::optional<ContinuousClock::time_point> origin,
                                                 const Attempt& attempt);

  void progress(const std::string& line) const;

  MirnLogger logger_;
  Progress onProgress_;
};

}  // namespace mirn
