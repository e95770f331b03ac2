/*
 * Keeps one set of settings per reporter and turns each captured error into a single error line on
 * a backend logger. `startCrashReporting` checks the environment first, then hands the engine
 * settings to `start`, which copies them and opens the gate that `capture` tests. Errors captured
 * before that are dropped, not queued.
 */
#include "platform/crash_reporter.h"

#include <cstdlib>

#include "platform/logger.h"

namespace mirn {

namespace {

// Built on first use and then shared by every reporter, so no static initialisation order matters.
const Logger& backendLogger() {
  static const Logger logger("software.quorvantic.Mirn", "CrashReporter");
  return logger;
}

// Joins the tags in the map's key order, for example "a=1, process=xpc-service".
std::string describeTags(const std::map<std::string, std::string>& tags) {
  std::string text;
  for (const auto& [key, value] : tags) {
    if (!text.empty()) text += ", ";
    text += key + "=" + value;
  }
  return text;
}

}  // namespace

CrashReporterSettings CrashReporterSettings::engine() {
  CrashReporterSettings settings;
  settings.endpoint = MIRN_CRASH_REPORT_ENDPOINT;
  settings.tags = {{"process", "xpc-service"}};
  settings.releaseName = releaseNameFor(MIRN_SHORT_VERSION, MIRN_BUILD_VERSION);
  return settings;
}

std::optional<std::string> CrashReporterSettings::releaseNameFor(const std::string& shortVersion,
                                                                 const std::string& buildVersion) {
  if (shortVersion.empty() || buildVersion.empty()) return std::nullopt;
  return "software.quorvantic.Mirn@" + shortVersion + "+" + buildVersion;
}

CrashReporter::CrashReporter() = default;

void CrashReporter::start(const CrashReporterSettings& settings) {
  settings_ = settings;
  started_ = true;
}

void CrashReporter::capture(const std::string& error, const std::map<std::string, std::string>& tags) {
  if (!started_) return;
  // Works on a copy so that one report's tags don't leak into the next; on an equal key the
  // report's own tag wins.
  std::map<std::string, std::string> scope = settings_.tags;
  for (const auto& [key, value] : tags) scope[key] = value;
  backendLogger().error("Crash report (" + settings_.environment + ", " + settings_.releaseName.value_or("no release") +
                        "): " + error + " [" + describeTags(scope) + "]");
}

bool CrashReporter::disabledByEnvironment() { return std::getenv("SENTRY_DISABLED") != nullptr; }

bool startCrashReporting(CrashReporter& reporter, const Logger& logger) {
  if (CrashReporter::disabledByEnvironment()) {
    logger.debug("Sentry disabled via SENTRY_DISABLED environment variable");
    return false;
  }
  reporter.start(CrashReporterSettings::engine());
  logger.info("Sentry initialized for XPC service");
  return true;
}

}  // namespace mirn
