// The "x-mirn" block of one compose service: what a standard service cannot
// say and the engine needs to set up and present the container.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/app_notice.h"
#include "models/container_config.h"
#include "models/environment_variable_meta.h"
#include "models/health_check.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Every field is fixed at construction; absent and empty differ.
class MirnExtensions {
 public:
  enum class CodingKeys { healthChecks, environmentVariables, notices, createDirectories, initFiles };

  MirnExtensions(std::optional<std::vector<HealthCheckConfig>> healthChecks,
                 std::optional<std::map<std::string, EnvironmentVariableMeta>> environmentVariables,
                 std::optional<std::vector<AppNotice>> notices, std::optional<std::vector<std::string>> createDirectories,
                 std::optional<std::vector<InitFile>> initFiles)
      : healthChecks_(std::move(healthChecks)),
        environmentVariables_(std::move(environmentVariables)),
        notices_(std::move(notices)),
        createDirectories_(std::move(createDirectories)),
        initFiles_(std::move(initFiles)) {}

  // Checks that run before the one converted from the standard "healthcheck".
  const std::optional<std::vector<HealthCheckConfig>>& healthChecks() const { return healthChecks_; }
  // Describes variables; their values are under the service's "environment".
  const std::optional<std::map<std::string, EnvironmentVariableMeta>>& environmentVariables() const {
    return environmentVariables_;
  }
  const std::optional<std::vector<AppNotice>>& notices() const { return notices_; }
  const std::optional<std::vector<std::string>>& createDirectories() const { return createDirectories_; }
  const std::optional<std::vector<InitFile>>& initFiles() const { return initFiles_; }

  friend bool operator==(const MirnExtensions&, const MirnExtensions&) = default;

 private:
  std::optional<std::vector<HealthCheckConfig>> healthChecks_;
  std::optional<std::map<std::string, EnvironmentVariableMeta>> environmentVariables_;
  std::optional<std::vector<AppNotice>> notices_;
  std::optional<std::vector<std::string>> createDirectories_;
  std::optional<std::vector<InitFile>> initFiles_;
};

template <>
struct RawEnum<MirnExtensions::CodingKeys> {
  using Key = MirnExtensions::CodingKeys;
  static constexpr std::string_view typeName = "MirnExtensions.CodingKeys";
  static constexpr std::array cases = {
      std::pair{Key::healthChecks, std::string_view{"healthChecks"}},
      std::pair{Key::environmentVariables, std::string_view{"environment"}},
      std::pair{Key::notices, std::string_view{"notices"}},
      std::pair{Key::createDirectories, std::string_view{"createDirectories"}},
      std::pair{Key::initFiles, std::string_view{"initFiles"}},
  };
};

// Keys in the order healthChecks, environment, notices, createDirectories,
// initFiles, each only when present; other keys are dropped.
template <>
struct Coding<MirnExtensions> {
  static MirnExtensions decode(const Decoder& d);
  static void encode(Encoder& e, const MirnExtensions& v);
};

}  // namespace mirn
