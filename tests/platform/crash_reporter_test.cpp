/*
 * Checks when crash reporting starts, which settings it starts with, and that nothing is reported
 * before then. The switch test prepares the environment, starts a reporter, captures one message
 * and then reads from stderr what happened. The remaining tests look at the settings and at a
 * reporter that was never started.
 */
#include "platform/crash_reporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/logger.h"

namespace mirn {
namespace {

struct EnvironmentCase {
  const char* name;
  std::optional<std::string> sentryDisabled;  // nothing: unset
  bool started;
  const char* logLine;
};

class CrashReportingSwitch : public ::testing::TestWithParam<EnvironmentCase> {
 protected:
  // The test finds its results in the log, so the level is set before the test body creates its
  // Logger.
  void SetUp() override { ::setenv("MIRN_LOG_LEVEL", "debug", 1); }
  void TearDown() override {
    ::unsetenv("MIRN_LOG_LEVEL");
    ::unsetenv("SENTRY_DISABLED");
  }
};

TEST_P(CrashReportingSwitch, StartsOnlyWithoutTheVariable) {
  const EnvironmentCase& c = GetParam();
  if (c.sentryDisabled) {
    ::setenv("SENTRY_DISABLED", c.sentryDisabled->c_str(), 1);
  } else {
    ::unsetenv("SENTRY_DISABLED");
  }
  // A new reporter for each row, so that one started by an earlier row cannot affect this one.
  CrashReporter reporter;
  ::testing::internal::CaptureStderr();
  const bool started = startCrashReporting(reporter, Logger("software.quorvantic.Mirn.XPCService", "main"));
  reporter.capture("Socket directory /tmp/x is not private", {{"action", "grpc_startup_ping"}});
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(started, c.started);
  EXPECT_EQ(reporter.started(), c.started);
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  // Compared with the expected start in both directions: a disabled reporter must also stay silent
  // when asked to capture.
  const bool captured = log.find("Crash report") != std::string::npos;
  EXPECT_EQ(captured, c.started) << log;
  if (captured) {
    // The tag given with the call is joined by the process tag from the engine settings, in order
    // of name.
    EXPECT_NE(log.find("Socket directory /tmp/x is not private [action=grpc_startup_ping, process=xpc-service]"),
              std::string::npos)
        << log;
  }
}

// The "empty" row shows that the variable's presence decides, not its value: set to an empty text,
// it still turns reporting off.
INSTANTIATE_TEST_SUITE_P(
    Environment, CrashReportingSwitch,
    ::testing::Values(EnvironmentCase{"unset", std::nullopt, true, "Sentry initialized for XPC service"},
                      EnvironmentCase{"empty", "", false, "Sentry disabled via SENTRY_DISABLED environment variable"},
                      EnvironmentCase{"set", "1", false, "Sentry disabled via SENTRY_DISABLED environment variable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReporterSettings, EngineSettings) {
  const CrashReporterSettings settings = CrashReporterSettings::engine();
  EXPECT_FALSE(settings.debug);
  EXPECT_TRUE(settings.crashHandler);
  EXPECT_TRUE(settings.attachStacktrace);
  EXPECT_EQ(settings.environment, "production");
  EXPECT_EQ(settings.tags, (std::map<std::string, std::string>{{"process", "xpc-service"}}));
}

TEST(CrashReporterSettings, ReleaseNameNeedsBothVersions) {
  EXPECT_EQ(CrashReporterSettings::releaseNameFor("1.4.0", "212"), "software.quorvantic.Mirn@1.4.0+212");
  // With either version empty there is no release name at all, instead of one with a gap such as
  // "@1.4.0+".
  EXPECT_EQ(CrashReporterSettings::releaseNameFor("1.4.0", ""), std::nullopt);
  EXPECT_EQ(CrashReporterSettings::releaseNameFor("", "212"), std::nullopt);
}

TEST(CrashReporter, CaptureBeforeStartReportsNothing) {
  CrashReporter reporter;
  ::testing::internal::CaptureStderr();
  reporter.capture("failure", {});
  // The whole output must be empty, so even a warning about the missing start would fail here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mirn
