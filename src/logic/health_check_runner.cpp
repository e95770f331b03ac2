/*
 * Runs health checks as coroutines and turns timeouts and cancellation into results as well.
 * runAllChecks shares one deadline among targets and hands each the time left; runChecks turns off
 * cancellation exceptions around runChecksUncancellable, which walks one target's checks in order.
 * Each check goes to runHTTPCheck or runCommandCheck, which wrap a single try in a callable and
 * leave the counting, pausing and stopping to attemptLoop. The deadline is tested between
 * attempts, so an attempt already started is left to its own timeout. Time limits use the
 * continuous clock, reported durations the system clock.
 */
#include "logic/health_check_runner.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "logic/http_health_probe.h"
#include "logic/text_join.h"
#include "logic/url_path.h"
#include "platform/raw_enum.h"

namespace mirn {

namespace {

using Clock = ContinuousClock;
using WallInstant = std::chrono::system_clock::time_point;

constexpr std::int64_t kDefaultExpectedStatus = 200;

// Adds whole seconds without overflowing the clock: a sum beyond a century
// from now is as good as never.
Clock::time_point addSeconds(Clock::time_point start, std::int64_t seconds) {
  // The bound applies in both directions, so a huge negative number cannot overflow either; 5
  // stays 5, while the largest 64-bit number becomes 3,153,600,000 seconds.
  constexpr std::int64_t century = 100LL * 365 * 24 * 3600;
  return start + std::chrono::seconds(std::clamp(seconds, -century, century));
}

Clock::time_point addDuration(Clock::time_point start, Clock::duration duration) {
  // Compares with the room left before adding, since the sum itself could overflow: with 10 ticks
  // of room, a duration of 25 gives the clock's maximum.
  const auto room = Clock::time_point::max() - start;
  return duration >= room ? Clock::time_point::max() : start + duration;
}

double secondsSince(WallInstant start) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
}

// "120.0 seconds": the shortest text of the number, with at least one decimal.
std::string durationText(Clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  std::string text(buffer, end);
  // Looks for any one of these characters: a point, the 'e' of an exponent, or the 'n' of inf and
  // nan. So 120 becomes "120.0" and 1.5 stays, but 100000, whose shortest text is "1e+05", gets no
  // decimal.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text + " seconds";
}

std::string typeText(HealthCheckType type) { return std::string(rawValue(type)); }

// Starts as a failure with no message, output, time or attempts. Callers fill in the rest, so a
// path that forgets to set `passed` cannot report a healthy container.
HealthCheckResult resultFor(const std::string& name, const HealthCheckConfig& check) {
  return {name, check.description, typeText(check.type), false, "", std::nullopt, 0, 0};
}

// Awaiting this in a cancelled coroutine would itself throw if throw_if_cancelled were on;
// runChecks turns it off first.
asio::awaitable<bool> isCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string failedAfter(std::int64_t attempts) {
  return "Health check failed after " + std::to_string(attempts) + " attempts";
}

std::string statusText(std::int64_t status, std::int64_t expected) {
  return "HTTP " + std::to_string(status) + " (expected " + std::to_string(expected) + ")";
}

}  // namespace

HealthCheckRunner::HealthCheckRunner(Progress onProgress)
    : logger_("HealthCheckRunner", "software.quorvantic.Mirn"), onProgress_(std::move(onProgress)) {}

void HealthCheckRunner::progress(const std::string& line) const {
  if (onProgress_) onProgress_(line);
}

asio::awaitable<std::vector<HealthCheckResult>> HealthCheckRunner::runAllChecks(std::vector<HealthCheckTarget> targets,
                                                                                const HealthCheckContext& context,
                                                                                Clock::duration budget) {
  // Fixed once, before the first target, so time one target uses is lost to the later ones: with a
  // budget of 60 seconds and 45 spent on the first, the second gets 15.
  const Clock::time_point deadline = addDuration(Clock::now(), budget);
  std::vector<HealthCheckResult> results;
  for (auto& target : targets) {
    // Tested before the time left, so a target without checks passes even after the deadline.
    if (target.healthChecks.empty()) {
      results.push_back({target.name, "No health check defined", "none", true, "Skipped (no health checks defined)",
                         std::nullopt, 0, 0});
      continue;
    }
    const Clock::duration remaining = deadline - Clock::now();
    if (remaining > Clock::duration::zero()) {
      auto targetResults = co_await runChecks(target, context, remaining, std::nullopt);
      results.insert(results.end(), targetResults.begin(), targetResults.end());
      continue;
    }
    // No time is left, yet each check still gets a result, failed with no attempts.
    for (const auto& check : target.healthChecks) {
      HealthCheckResult result = resultFor(target.name, check);
      result.message = "Overall test timeout reached before this check could run";
      results.push_back(std::move(result));
    }
  }
  co_return results;
}

asio::awaitable<std::vector<HealthCheckResult>> HealthCheckRunner::runChecks(
    HealthCheckTarget target, const HealthCheckContext& context, Clock::duration budget,
    std::optional<Clock::time_point> gracePeriodStart) {
  // The runner ends on cancellation by itself, with results: awaiting must
  // not throw on the way. The caller's setting is put back afterwards.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  // The setting belongs to the whole chain of awaiting coroutines, not to this function alone,
  // which is why it covers the calls below and has to be restored.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto results = co_await runChecksUncancellable(target, context, budget, gracePeriodStart);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return results;
}

asio::awaitable<std::vector<HealthCheckResult>> HealthCheckRunner::runChecksUncancellable(
    const HealthCheckTarget& target, const HealthCheckContext& context, Clock::duration budget,
    std::optional<Clock::time_point> gracePeriodStart) {
  const std::string& name = target.name;
  if (target.healthChecks.empty()) {
    logger_.debug("[" + name + "] No health checks defined, assuming healthy");
    co_return std::vector<HealthCheckResult>{
        {name, "No health check defined", "none", true, "Skipped (no health checks defined)", std::nullopt, 0, 0}};
  }
  logger_.info("[" + name + "] Starting health checks (" + std::to_string(target.healthChecks.size()) +
               " checks, timeout: " + durationText(budget) + ")");
  const Clock::time_point deadline = addDuration(Clock::now(), budget);

  std::vector<HealthCheckResult> results;
  // Lives here so that all HTTP checks of this run share it; runHTTPCheck sets it through a
  // reference.
  bool warnedOfRedirect = false;
  // A failed check does not stop the ones after it. Cancellation and deadline are tested anew for
  // each, so the remaining checks are reported without being run.
  for (const auto& check : target.healthChecks) {
    if (co_await isCancelled()) {
      HealthCheckResult result = resultFor(name, check);
      result.message = failedAfter(0);
      results.push_back(std::move(result));
      continue;
    }
    if (Clock::now() >= deadline) {
      progress("Overall timeout reached, marking remaining checks as timed out");
      HealthCheckResult result = resultFor(name, check);
      result.message = "Overall timeout reached before this check could run";
      results.push_back(std::move(result));
      continue;
    }
    const bool isHTTP = check.type == HealthCheckType::http;
    progress("Running health check: " + check.description);
    progress(std::string("  Type: ") + (isHTTP ? "HTTP" : "Command") + ", Retries: " + std::to_string(check.retries) +
             ", Interval: " + std::to_string(check.intervalSeconds) +
             "s, Timeout: " + std::to_string(check.timeoutSeconds) + "s");
    logger_.info("[" + name + "] Running check: " + typeText(check.type) + " - " + check.description);

    HealthCheckResult result;
    if (isHTTP) {
      result = co_await runHTTPCheck(check, target, context, deadline, gracePeriodStart, warnedOfRedirect);
    } else {
      result = co_await runCommandCheck(check, target, context, deadline, gracePeriodStart);
    }
    if (result.passed) {
      char duration[64];
      std::snprintf(duration, sizeof duration, "%.2f", result.duration);
      progress(std::string("  \u2713 Passed in ") + duration + "s");
      logger_.info("[" + name + "] Health check PASSED");
    } else {
      progress("  \u2717 Failed after " + std::to_string(result.attempts) + " attempt(s): " + result.message);
      if (result.output) progress("    Error: " + *result.output);
      logger_.warning("[" + name + "] Health check '" + check.description + "' FAILED: " + result.message);
    }
    results.push_back(std::move(result));
  }
  co_return results;
}

asio::awaitable<HealthCheckResult> HealthCheckRunner::runHTTPCheck(const HealthCheckConfig& check,
                                                                   const HealthCheckTarget& target,
                                                                   const HealthCheckContext& context,
                                                                   Clock::time_point deadline,
                                                                   std::optional<Clock::time_point> origin,
                                                                   bool& warnedOfRedirect) {
  const WallInstant start = std::chrono::system_clock::now();
  // Resolved once and reused for all attempts. Without a URL the check fails with zero attempts
  // and no retry.
  const std::optional<std::string> base = context.resolveHTTPBaseURL(target.name, target.exposedPorts);
  if (!base) {
    HealthCheckResult result = resultFor(target.name, check);
    result.message = "No URL available for HTTP health check (no exposed ports)";
    result.duration = secondsSince(start);
    co_return result;
  }
  const std::string url = check.path && !check.path->empty() ? appendingPathComponent(*base, *check.path) : *base;
  const std::int64_t expected = check.expectedStatus.value_or(kDefaultExpectedStatus);
  const auto timeout = static_cast<double>(check.timeoutSeconds);
  // The captures refer to this coroutine's frame. They stay valid because the frame waits in
  // attemptLoop until the last attempt is over; the callable must not be kept longer.
  const Attempt attempt = [&](std::int64_t number, std::int64_t maxAttempts) -> asio::awaitable<AttemptOutcome> {
    progress("  Attempt " + std::to_string(number) + "/" + std::to_string(maxAttempts) + " - GET " + url);
    const HTTPHealthCheckResult probe = co_await performHTTPHealthCheck(url, expected, timeout, check.followRedirects);
    // Tested before `passed`, since this case counts as a pass whatever status the probe reports.
    if (probe.redirectNotFollowed) {
      if (!std::exchange(warnedOfRedirect, true)) {
        logger_.warning("[" + target.name +
                        "] Health check redirected to another host; not followed, the attempt passes");
      }
      co_return AttemptOutcome{
          true, "Redirect to another host not followed (HTTP " + std::to_string(probe.statusCode.value_or(0)) + ")",
          std::nullopt};
    }
    if (probe.passed) co_return AttemptOutcome{true, statusText(probe.statusCode.value_or(0), expected), std::nullopt};
    // A wrong status gives text such as "HTTP 503 (expected 200)"; without a status the probe's
    // error is used, or empty text if it has none.
    co_return AttemptOutcome{false, "",
                             probe.statusCode ? statusText(*probe.statusCode, expected) : probe.error.value_or("")};
  };
  HealthCheckResult result = co_await attemptLoop(check, target.name, deadline, origin, attempt);
  result.duration = secondsSince(start);
  co_return result;
}

asio::awaitable<HealthCheckResult> HealthCheckRunner::runCommandCheck(const HealthCheckConfig& check,
                                                                      const HealthCheckTarget& target,
                                                                      const HealthCheckContext& context,
                                                                      Clock::time_point deadline,
                                                                      std::optional<Clock::time_point> origin) {
  const WallInstant start = std::chrono::system_clock::now();
  const std::vector<std::string> words = check.command.value_or(std::vector<std::string>{});
  // An absent and an empty command are treated alike: a pass with no attempts, and executeCommand
  // is not called.
  if (words.empty()) {
    logger_.debug("[" + target.name + "] Empty command for health check, assuming healthy");
    HealthCheckResult result = resultFor(target.name, check);
    result.passed = true;
    result.message = "Skipped (no command specified)";
    co_return result;
  }
  const Attempt attempt = [&](std::int64_t number, std::int64_t maxAttempts) -> asio::awaitable<AttemptOutcome> {
    progress("  Attempt " + std::to_string(number) + "/" + std::to_string(maxAttempts) + " - CMD " +
             joined(words, " "));
    // The words are copied for each attempt, so a retry finds them intact. The timeout is handed
    // on for the context to apply; nothing here cuts the command short.
    const HealthCheckCommandResult outcome = co_await context.executeCommand(words, target.name, check.timeoutSeconds);
    co_return AttemptOutcome{outcome.passed, "Command succeeded", outcome.output};
  };
  HealthCheckResult result = co_await attemptLoop(check, target.name, deadline, origin, attempt);
  result.duration = secondsSince(start);
  co_return result;
}

asio::awaitable<HealthCheckResult> HealthCheckRunner::attemptLoop(const HealthCheckConfig& check,
                                                                  const std::string& name, Clock::time_point deadline,
                                                                  std::optional<Clock::time_point> origin,
                                                                  const Attempt& makeAttempt) {
  // Retries come on top of the first attempt, so 3 retries allow 4 attempts. The largest value is
  // left as it is, because adding 1 would overflow.
  const std::int64_t maxAttempts =
      check.retries == std::numeric_limits<std::int64_t>::max() ? check.retries : check.retries + 1;
  // Without an origin there is no start period, and the attempt limit holds from the first try.
  const std::optional<Clock::time_point> startPeriodEnd =
      origin ? std::optional(addSeconds(*origin, check.startPeriodSeconds)) : std::nullopt;
  const auto inStartPeriod = [&] { return startPeriodEnd && Clock::now() < *startPeriodEnd; };
  const bool isHTTP = check.type == HealthCheckType::http;
  const std::string kind = isHTTP ? "HTTP" : "Command";

  std::int64_t attempt = 0;
  std::optional<std::string> failureText;
  asio::basic_waitable_timer<Clock> pause(co_await asio::this_coro::executor);
  // Attempts in the start period are counted but not limited. With 2 retries, a 30-second start
  // period and a 5-second interval, instant failures run at 0, 5 and so on up to 25 seconds; at 30
  // the period is over, 6 attempts exceed the limit of 3, and the loop ends.
  while (true) {
    if (co_await isCancelled()) break;
    if (Clock::now() >= deadline) break;
    if (!inStartPeriod() && attempt >= maxAttempts) break;
    ++attempt;
    if (inStartPeriod()) {
      logger_.debug("[" + name + "] " + kind + " attempt " + std::to_string(attempt) + " (grace period active)");
    } else {
      logger_.debug("[" + name + "] " + kind + " attempt " + std::to_string(attempt) + "/" +
                    std::to_string(maxAttempts));
    }
    AttemptOutcome outcome = co_await makeAttempt(attempt, maxAttempts);
    // Looked at before cancellation and deadline, so a pass that arrives late still counts.
    if (outcome.passed) {
      HealthCheckResult result = resultFor(name, check);
      result.passed = true;
      result.message = outcome.passMessage;
      if (!isHTTP) result.output = std::move(outcome.text);
      result.attempts = attempt;
      co_return result;
    }
    failureText = std::move(outcome.text);
    if (co_await isCancelled()) break;
    // Repeats the tests at the top of the loop, so that no pause follows the last attempt: with 0
    // retries and no start period, the check ends after one try without waiting.
    if ((inStartPeriod() || attempt < maxAttempts) && Clock::now() < deadline) {
      logger_.debug("[" + name + "] Attempt " + std::to_string(attempt) + " failed, retrying in " +
                    std::to_string(check.intervalSeconds) + "s");
      // The pause counts from the end of the attempt, not from its start.
      pause.expires_at(addSeconds(Clock::now(), check.intervalSeconds));
      asio::error_code cancelled;
      // Cancellation ends the wait early with an error code instead of an exception. The code is
      // not read, because the top of the loop asks isCancelled again.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
  }
  // Reached by every way out of the loop. The count is 0 and the text absent if the deadline or
  // cancellation came before the first attempt.
  HealthCheckResult result = resultFor(name, check);
  result.message = failedAfter(attempt);
  result.output = std::move(failureText);
  result.attempts = attempt;
  co_return result;
}

}  // namespace mirn
