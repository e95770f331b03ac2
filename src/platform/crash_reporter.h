// The crash reporter of the engine program. This build has no crash-report
// service: the backend only logs what it would send, so a failure that would
// be reported is at least in the engine's log.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace mirn {

class Logger;

struct CrashReporterSettings {
  std::string endpoint;
  bool debug = false;
  bool crashHandler = true;
  bool attachStacktrace = true;
  std::string environment = "production";
  std::map<std::string, std::string> tags;
  std::optional<std::string> releaseName;

  // The engine program's settings: the endpoint and the version come from the
  // build; the release name is set only when both version strings are known.
  static CrashReporterSettings engine();
  // "software.quorvantic.Mirn@<short version>+<build version>", or nothing
  // when either is empty.
  static std::optional<std::string> releaseNameFor(const std::string& shortVersion, const std::string& buildVersion);
};

class CrashReporter {
 public:
  CrashReporter();

  void start(const CrashReporterSettings& settings);
  bool started() const { return started_; }
  // Reports `error` with `tags` added to the settings' tags; nothing happens
  // before `start`.
  void capture(const std::string& error, const std::map<std::string, std::string>& tags);

  // True when the environment holds SENTRY_DISABLED, whatever its value.
  static bool disabledByEnvironment();

 private:
  bool started_ = false;
  CrashReporterSettings settings_;
};

// Starts `reporter` with the engine's settings unless the environment turns
// crash reporting off, and logs which of the two happened on `logger`.
// Answers whether crash reporting started.
bool startCrashReporting(CrashReporter& reporter, const Logger& logger);

}  // namespace mirn
