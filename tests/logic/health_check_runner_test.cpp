/*
 * Runs a HealthCheckRunner on a private event loop and compares what one run leaves behind: the
 * returned results, the progress lines given to its callback, and the log lines it wrote to
 * stderr. Command checks draw their outcomes from a scripted context, while HTTP checks send real
 * requests to a loopback server. Most tests pass `run` a lambda that takes the fixture's runner
 * and returns the coroutine to drive. progress_ and log_ grow across runs within one test, so an
 * index into them counts from the start of the test or from the last clear.
 */
#include "logic/health_check_runner.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "loopback_http_responder.h"
#include "scoped_environment.h"

namespace mirn {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LoopbackHttpResponder;
using testing::ScopedEnvironment;

// A context whose command attempts answer from a script (the last entry
// repeats) after an optional wait, and whose base URL is fixed.
class ScriptedContext final : public HealthCheckContext {
 public:
  // Left unset, it makes HTTP checks fail before any request is sent; HttpCheckWithoutAUrl relies
  // on that default.
  std::optional<std::string> baseURL;
  // Must keep at least one entry, because executeCommand indexes it with the smaller of two counts
  // minus one.
  std::vector<HealthCheckCommandResult> script{{false, "not yet"}};
  // How long each attempt takes, the first first; later ones take none.
  std::vector<std::chrono::milliseconds> attemptTimes;
  // Mutable because executeCommand is const. Its size doubles as the attempt number for both
  // script and attemptTimes, so the position in the script runs on across checks and runs that
  // share a context and does not restart for each check.
  mutable std::vector<std::vector<std::string>> commands;

  std::optional<std::string> resolveHTTPBaseURL(const std::string&, const std::vector<ExposedPort>&) const override {
    return baseURL;
  }
  asio::awaitable<HealthCheckCommandResult> executeCommand(std::vector<std::string> command, std::string,
                                                           std::int64_t) const override {
    // Recorded before the wait, so size() is the 1-based number of this attempt and a command
    // shows up here even if its wait is cut short.
    commands.push_back(command);
    if (commands.size() <= attemptTimes.size() && attemptTimes[commands.size() - 1] > 0ms) {
      asio::steady_timer wait(co_await asio::this_coro::executor, attemptTimes[commands.size() - 1]);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // With two entries, attempt 1 takes index min(1, 2) - 1 = 0, and attempt 3 takes min(3, 2) - 1
    // = 1, the last entry again.
    co_return script[std::min(commands.size(), script.size()) - 1];
  }
};

// The interval is 0 so that retries follow each other without slowing the test, and the timeout is
// 5 seconds. Retries count the attempts after the first, so 2 allows three attempts.
HealthCheckConfig commandCheck(std::string description, std::vector<std::string> words, std::int64_t retries,
                               std::int64_t startPeriod = 0) {
  return {HealthCheckType::command, std::move(description), std::nullopt, std::nullopt, true, std::move(words), 0, 5,
          retries, startPeriod};
}

// Without an expected status the runner compares with 200, and without a path it requests "/".
// Tests that need a pause between attempts pass an interval; the others retry at once.
HealthCheckConfig httpCheck(std::string description, std::optional<std::string> path, std::int64_t retries,
                            std::optional<std::int64_t> expected = std::nullopt, std::int64_t interval = 0) {
  return {HealthCheckType::http, std::move(description), std::move(path), expected, true, std::nullopt, interval, 5,
          retries, 0};
}

// Level and message of one runner log line, without its timestamp, which changes from run to run
// and would defeat exact comparison.
struct LogLine {
  std::string level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints readable
// lines; it has to stay in the namespace of LogLine.
std::ostream& operator<<(std::ostream& out, const LogLine& line) { return out << line.level << ": " << line.text; }

// Runs the runner's operation on an event loop of its own and keeps the
// progress lines and the runner's log lines.
class RunnerTest : public ::testing::Test {
 protected:
  using Results = std::vector<HealthCheckResult>;

  // Blocks until the coroutine has finished, which is why the completion handler may write to a
  // local by reference. An exception from the coroutine is rethrown in the handler, leaves
  // io_.run() and fails the test.
  template <class Operation>
  Results run(Operation operation) {
    // Several tests expect debug lines, so the level is lowered whatever the surrounding
    // environment says.
    const ScopedEnvironment level("MIRN_LOG_LEVEL", "debug");
    ::testing::internal::CaptureStderr();
    Results results;
    asio::co_spawn(io_, operation(runner_), [&](std::exception_ptr error, Results value) {
      if (error) std::rethrow_exception(error);
      results = std::move(value);
    });
    io_.run();
    // A context that has run out of work stays stopped. Without the restart, a second call in the
    // same test would return at once with empty results.
    io_.restart();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Matches the runner's own category only and captures level and message; stderr lines from
    // other sources are dropped.
    const std::regex pattern(R"(\S+ (debug|info|error) software\.quorvantic\.Mirn/HealthCheckRunner: (.*))");
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, pattern)) log_.push_back({match[1], match[2]});
    }
    return results;
  }

  asio::io_context io_;
  std::vector<std::string> progress_;
  std::vector<LogLine> log_;
  // Declared after progress_, so it is destroyed first and its callback cannot outlive the vector
  // it appends to.
  HealthCheckRunner runner_{[this](const std::string& line) { progress_.push_back(line); }};
};

// Leaves out the duration, which depends on the machine. Tests compare it themselves where it must
// be exactly 0, that is, for checks that never ran.
void expectResult(const HealthCheckResult& result, bool passed, const std::string& message,
                  const std::optional<std::string>& output, std::int64_t attempts) {
  EXPECT_EQ(result.passed, passed);
  EXPECT_EQ(result.message, message);
  EXPECT_EQ(result.output, output);
  EXPECT_EQ(result.attempts, attempts);
}

// A target without checks still yields one passing result of type "none", so it doesn't vanish
// from a report, while an empty target list yields nothing. The two entry points differ in
// logging: only runChecks writes the debug line, hence the check for an empty log between them.
TEST_F(RunnerTest, TargetsWithoutChecksAndEmptyLists) {
  const ScriptedContext context;
  const HealthCheckTarget bare{"web", {}, {}};
  const Results empty = run([&](HealthCheckRunner& r) { return r.runAllChecks({}, context, 10s); });
  EXPECT_TRUE(empty.empty());

  const Results all = run([&](HealthCheckRunner& r) { return r.runAllChecks({bare}, context, 10s); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].checkType, "none");
  EXPECT_EQ(all[0].checkDescription, "No health check defined");
  expectResult(all[0], true, "Skipped (no health checks defined)", std::nullopt, 0);
  EXPECT_TRUE(log_.empty());

  const Results one = run([&](HealthCheckRunner& r) { return r.runChecks(bare, context, 10s); });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].message, "Skipped (no health checks defined)");
  EXPECT_EQ(log_, (std::vector<LogLine>{{"debug", "[web] No health checks defined, assuming healthy"}}));
  EXPECT_TRUE(progress_.empty());
}

// A budget of zero or less gives each defined check a failed result with 0 attempts instead of
// leaving it out. The wording differs by entry point, "Overall test timeout" from runAllChecks and
// "Overall timeout" from runChecks, and only the latter reports progress.
TEST_F(RunnerTest, SpentBudgetSkipsEveryCheck) {
  const ScriptedContext context;
  const HealthCheckTarget target{"db", {commandCheck("a", {"true"}, 0), httpCheck("b", "/", 0)}, {}};
  const HealthCheckTarget bare{"web", {}, {}};
  const Results all = run([&](HealthCheckRunner& r) { return r.runAllChecks({target, bare}, context, 0s); });
  // Results form one flat list in target order: two for "db" at 0 and 1, then one for "web" at 2,
  // which passes even with no budget because it has nothing to run.
  ASSERT_EQ(all.size(), 3u);
  for (int index : {0, 1}) expectResult(all[index], false, "Overall test timeout reached before this check could run", std::nullopt, 0);
  EXPECT_EQ(all[1].checkType, "http");
  EXPECT_EQ(all[2].message, "Skipped (no health checks defined)");
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(log_.empty());

  const Results one = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, -1s); });
  ASSERT_EQ(one.size(), 2u);
  for (const auto& result : one) {
    expectResult(result, false, "Overall timeout reached before this check could run", std::nullopt, 0);
    EXPECT_EQ(result.duration, 0);
  }
  // Two copies of the same line, one for each skipped check.
  EXPECT_EQ(progress_, std::vector<std::string>(2, "Overall timeout reached, marking remaining checks as timed out"));
  EXPECT_TRUE(context.commands.empty());
}

// Retries of 2 give three attempts. The script has only two entries, so the third attempt repeats
// the second one, and the result carries the output of the last attempt, not the first.
TEST_F(RunnerTest, FailingCommandCheckUsesEveryAttempt) {
  ScriptedContext context;
  context.script = {{false, "exit code 1"}, {false, "exit code 2"}};
  const HealthCheckTarget target{"web", {commandCheck("ready", {"pg_isready", "-q"}, 2)}, {}};
  const Results results = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, 120s); });
  ASSERT_EQ(results.size(), 1u);
  expectResult(results[0], false, "Health check failed after 3 attempts", "exit code 2", 3);
  EXPECT_EQ(results[0].checkType, "command");
  EXPECT_EQ(progress_, (std::vector<std::string>{
                           "Running health check: ready",
                           "  Type: Command, Retries: 2, Interval: 0s, Timeout: 5s",
                           "  Attempt 1/3 - CMD pg_isready -q",
                           "  Attempt 2/3 - CMD pg_isready -q",
                           "  Attempt 3/3 - CMD pg_isready -q",
                           "  \u2717 Failed after 3 attempt(s): Health check failed after 3 attempts",
                           "    Error: exit code 2",
                       }));
  // Three attempts produce only two "retrying" lines, since no pause follows the last one. The
  // pause is logged even when it is 0 seconds.
  EXPECT_EQ(log_, (std::vector<LogLine>{
                      {"info", "[web] Starting health checks (1 checks, timeout: 120.0 seconds)"},
                      {"info", "[web] Running check: command - ready"},
                      {"debug", "[web] Command attempt 1/3"},
                      {"debug", "[web] Attempt 1 failed, retrying in 0s"},
                      {"debug", "[web] Command attempt 2/3"},
                      {"debug", "[web] Attempt 2 failed, retrying in 0s"},
                      {"debug", "[web] Command attempt 3/3"},
                      {"error", "[web] Health check 'ready' FAILED: Health check failed after 3 attempts"},
                  }));
}

TEST_F(RunnerTest, CommandOutcomes) {
  struct Case {
    std::string name;
    HealthCheckConfig check;
    std::vector<HealthCheckCommandResult> script;
    bool passed;
    std::string message;
    std::optional<std::string> output;
    std::int64_t attempts;
  };
  // Attempts are retries + 1, so -1 gives 0 attempts and the passing script entry is never used.
  // The largest 64-bit value is the edge where adding 1 would overflow; there the first attempt
  // must still run and pass. An empty command passes without asking the context. A last failure
  // without text leaves the output unset and does not fall back to the earlier "first".
  const Case cases[] = {
      {"one attempt with no retries", commandCheck("c", {"x"}, 0), {{false, "no"}}, false,
       "Health check failed after 1 attempts", "no", 1},
      {"passes on the third attempt", commandCheck("c", {"x"}, 5), {{false, "a"}, {false, "b"}, {true, "exit code 0"}},
       true, "Command succeeded", "exit code 0", 3},
      {"last failure without text", commandCheck("c", {"x"}, 1), {{false, "first"}, {false, std::nullopt}}, false,
       "Health check failed after 2 attempts", std::nullopt, 2},
      {"negative retries", commandCheck("c", {"x"}, -1), {{true, "never"}}, false,
       "Health check failed after 0 attempts", std::nullopt, 0},
      {"empty command", commandCheck("c", {}, 3), {{false, "never"}}, true, "Skipped (no command specified)",
       std::nullopt, 0},
      {"largest retries", commandCheck("c", {"x"}, std::numeric_limits<std::int64_t>::max()), {{true, "ok"}}, true,
       "Command succeeded", "ok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedContext context;
    context.script = c.script;
    // The second check shows that the run goes on. It draws the next script entry, so its own
    // outcome varies by row and only its command is compared.
    const HealthCheckTarget target{"web", {c.check, commandCheck("after", {"y"}, 0)}, {}};
    const Results results = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, 60s); });
    ASSERT_EQ(results.size(), 2u);
    expectResult(results[0], c.passed, c.message, c.output, c.attempts);
    // A failed or skipped check does not stop the next one.
    EXPECT_EQ(context.commands.back(), std::vector<std::string>{"y"});
    if (c.name == "empty command") {
      EXPECT_EQ(results[0].duration, 0);
      // Entries 0 and 1 announce the run and the check, so the check's own message comes at index
      // 2.
      EXPECT_EQ(log_[2], (LogLine{"debug", "[web] Empty command for health check, assuming healthy"}));
    }
    // Without clearing, log_[2] would keep pointing at the lines of the first row.
    progress_.clear();
    log_.clear();
  }
}

// Only two exact paths answer 200, so a path built wrongly shows up as a 204 and a failed check.
// "health" gains its leading slash, and the "?" and "#" in "/a?b=1#c" are percent-encoded, which
// keeps them part of the path instead of starting a query or fragment.
TEST_F(RunnerTest, HttpChecksAgainstALoopbackResponder) {
  LoopbackHttpResponder responder([](const std::string& path) {
    return path == "/health" || path == "/a%3Fb=1%23c" ? HttpReply{200} : HttpReply{204};
  });
  ScriptedContext context;
  context.baseURL = "http://127.0.0.1:" + std::to_string(responder.port());
  const HealthCheckTarget target{"web",
                                 {httpCheck("health", "health", 3), httpCheck("query", "/a?b=1#c", 0, 200),
                                  httpCheck("other", std::nullopt, 1)},
                                 {}};
  const Results results = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, 60s); });
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], true, "HTTP 200 (expected 200)", std::nullopt, 1);
  expectResult(results[1], true, "HTTP 200 (expected 200)", std::nullopt, 1);
  // A 204 is a success code in HTTP but not the expected 200, so it counts as a failure and uses
  // the one retry; that is why "/" was requested twice.
  expectResult(results[2], false, "Health check failed after 2 attempts", "HTTP 204 (expected 200)", 2);
  EXPECT_EQ(responder.paths(), (std::vector<std::string>{"/health", "/a%3Fb=1%23c", "/", "/"}));
  EXPECT_EQ(progress_[2], "  Attempt 1/4 - GET " + *context.baseURL + "/health");
  // The elapsed time varies, so only its form is matched: digits, a point and two decimals.
  EXPECT_TRUE(std::regex_match(progress_[3], std::regex("  \u2713 Passed in \\d+\\.\\d\\ds"))) << progress_[3];
  EXPECT_EQ(log_[2], (LogLine{"debug", "[web] HTTP attempt 1/4"}));
  EXPECT_EQ(log_[3], (LogLine{"info", "[web] Health check PASSED"}));
}

// A redirect to another host passes the attempt unfollowed; the warning
// comes once for the target, however many of its checks meet one.
TEST_F(RunnerTest, HttpRedirectsToAnotherHostPassOnceWarned) {
  LoopbackHttpResponder responder([](const std::string&) { return HttpReply{302, "http://localhost:9/"}; });
  ScriptedContext context;
  // An empty path leaves off the trailing slash, as the check's own path brings one.
  context.baseURL = responder.url("");
  const HealthCheckTarget target{"web", {httpCheck("first", "/a", 3), httpCheck("second", "/b", 3)}, {}};
  const Results results = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, 60s); });
  ASSERT_EQ(results.size(), 2u);
  // One attempt although three retries are allowed: the refused redirect counts as a pass, so
  // nothing is retried.
  expectResult(results[0], true, "Redirect to another host not followed (HTTP 302)", std::nullopt, 1);
  expectResult(results[1], true, "Redirect to another host not followed (HTTP 302)", std::nullopt, 1);
  const LogLine warning{"error", "[web] Health check redirected to another host; not followed, the attempt passes"};
  EXPECT_EQ(std::count(log_.begin(), log_.end(), warning), 1) << ::testing::PrintToString(log_);
}

// With no base URL there is nothing to request, so the check fails with 0 attempts and its retries
// stay unused. Progress then has exactly three lines, the name, the settings and the failure, with
// no "Error" line because there is no output.
TEST_F(RunnerTest, HttpCheckWithoutAUrl) {
  const ScriptedContext context;
  const HealthCheckTarget target{"web", {httpCheck("health", "/", 3)}, {}};
  const Results results = run([&](HealthCheckRunner& r) { return r.runChecks(target, context, 60s); });
  ASSERT_EQ(results.size(), 1u);
  expectResult(results[0], false, "No URL available for HTTP health check (no exposed ports)", std::nullopt, 0);
  EXPECT_EQ(progress_.back(),
            "  \u2717 Failed after 0 attempt(s): No URL available for HTTP health check (no exposed ports)");
  EXPECT_EQ(progress_.size(), 3u);
}

TEST_F(RunnerTest, StartPeriod) {
  ScriptedContext context;
  // The first attempt fails at once; the second lasts the whole budget, so
  // the deadline passes during it on any machine.
  context.attemptTimes = {0ms, 2000ms};
  // Taken before the run, so the start period is measured from a point no later than the first
  // attempt.
  const auto now = ContinuousClock::now();
  // A start period longer than the budget: the check, allowed one attempt,
  // keeps trying until the deadline.
  const HealthCheckTarget longPeriod{"web", {commandCheck("c", {"x"}, 0, 3600)}, {}};
  // Retries of 0 allow one attempt, but the first one fails inside the start period and does not
  // use it up. The second takes the full 2000 ms and ends past the deadline, so the count stops at
  // 2. The progress line still says "1/1", while the log marks the grace period.
  const Results retried = run([&](HealthCheckRunner& r) { return r.runChecks(longPeriod, context, 2000ms, now); });
  EXPECT_EQ(retried[0].attempts, 2);
  EXPECT_EQ(retried[0].message, "Health check failed after 2 attempts");
  EXPECT_EQ(log_[2], (LogLine{"debug", "[web] Command attempt 1 (grace period active)"}));
  EXPECT_EQ(progress_[2], "  Attempt 1/1 - CMD x");

  // A start period that ended before the check began changes nothing; so
  // does one given without an origin.
  const HealthCheckTarget shortPeriod{"web", {commandCheck("c", {"x"}, 0, 10)}, {}};
  // The first origin lies 1000 s back, so a 10 s period ended long before the check began. The
  // context has already counted two attempts by now, so these runs are past attemptTimes and take
  // no waiting time.
  for (const auto origin : {std::optional(now - 1000s), std::optional<ContinuousClock::time_point>()}) {
    const Results once = run([&](HealthCheckRunner& r) { return r.runChecks(shortPeriod, context, 60s, origin); });
    EXPECT_EQ(once[0].attempts, 1);
  }
}

// The interval of 3600 s and the budget of 7200 s are far longer than the test may take, so only
// the cancellation can end the pause after the first failed attempt.
TEST_F(RunnerTest, CancellationDuringAPauseEndsEverythingAtOnce) {
  LoopbackHttpResponder responder([](const std::string&) { return HttpReply{500}; });
  ScriptedContext context;
  context.baseURL = responder.url("");
  asio::cancellation_signal cancel;
  // The hook runs on the responder's thread, while a cancellation signal must be emitted where the
  // coroutine runs. Posting to io_ moves the emit to the thread inside io_.run().
  responder.onRequest([&] { asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); }); });
  const HealthCheckTarget target{"web", {httpCheck("slow", "/", 5, 200, 3600), commandCheck("next", {"x"}, 0)}, {}};

  Results results;
  // Spawned directly and not through `run`, because the cancellation slot has to be bound to the
  // completion handler.
  asio::co_spawn(io_, runner_.runChecks(target, context, 7200s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Results value) {
                   // Cancellation ends the operation normally with results, not with an exception.
                   ASSERT_FALSE(error);
                   results = std::move(value);
                 }));
  io_.run();
  // Both checks are still reported: the first keeps the outcome of its one attempt, and the second
  // fails with 0 attempts without its command being run.
  ASSERT_EQ(results.size(), 2u);
  expectResult(results[0], false, "Health check failed after 1 attempts", "HTTP 500 (expected 200)", 1);
  expectResult(results[1], false, "Health check failed after 0 attempts", std::nullopt, 0);
  EXPECT_EQ(responder.paths().size(), 1u);
  EXPECT_TRUE(context.commands.empty());
}

// A configuration without checks gives a target with an empty list, the form the runner treats as
// healthy.
TEST(HealthCheckTarget, CopiesTheConfiguration) {
  ContainerConfig config{};
  config.name = "web";
  config.exposedPorts = {{80, 8080, ExposedPort::TransportProtocol::tcp, std::nullopt}};
  EXPECT_EQ(healthCheckTarget(config), (HealthCheckTarget{"web", {}, config.exposedPorts}));
  config.healthChecks = {commandCheck("c", {"x"}, 0)};
  EXPECT_EQ(healthCheckTarget(config).healthChecks, config.healthChecks);
}

}  // namespace
}  // namespace mirn
