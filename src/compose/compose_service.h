// One service of a compose document: in a template it describes a container
// completely; in an instance's override document it holds only the keys the
// instance changed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compose/compose_service_protocol.h"
#include "compose/environment_variables.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Every field is optional and starts absent. The getters are the protocol's
// view; the stored environment, with its removals, is `environmentMap`.
class ComposeService final : public ComposeServiceProtocol {
 public:
  // The keys in their written order (not the order of the fields).
  enum class CodingKeys {
    image, command, user, environmentMap, volumes, ports, workingDir, dependsOn, healthcheck, deploy, xMirn
  };

  // The empty service.
  ComposeService() = default;
  // A present `environment` (even an empty one) becomes `environmentMap` with
  // no removals.
  ComposeService(std::optional<ImageReference> image, std::optional<std::vector<std::string>> command,
                 std::optional<std::string> workingDir, std::optional<std::string> user,
                 std::optional<std::map<std::string, std::string>> environment,
                 std::optional<std::vector<VolumeSpec>> volumes, std::optional<std::vector<PortSpec>> ports,
                 std::optional<std::vector<std::string>> dependsOn, std::optional<ComposeHealthcheck> healthcheck,
                 std::optional<ComposeDeploy> deploy, std::optional<MirnExtensions> xMirn);

  std::optional<ImageReference> image() const override { return image_; }
  std::optional<std::vector<std::string>> command() const override { return command_; }
  std::optional<std::string> workingDir() const override { return workingDir_; }
  std::optional<std::string> user() const override { return user_; }
  // The values of `environmentMap`; absent when it is absent or holds no values.
  std::optional<std::map<std::string, std::string>> environment() const override;
  std::optional<std::vector<VolumeSpec>> volumes() const override { return volumes_; }
  std::optional<std::vector<PortSpec>> ports() const override { return ports_; }
  std::optional<std::vector<std::string>> dependsOn() const override { return dependsOn_; }
  std::optional<ComposeHealthcheck> healthcheck() const override { return healthcheck_; }
  std::optional<ComposeDeploy> deploy() const override { return deploy_; }
  std::optional<MirnExtensions> xMirn() const override { return xMirn_; }
  const std::optional<EnvironmentVariables>& environmentMap() const { return environmentMap_; }

  void setImage(std::optional<ImageReference> value) { image_ = std::move(value); }
  void setCommand(std::optional<std::vector<std::string>> value) { command_ = std::move(value); }
  void setWorkingDir(std::optional<std::string> value) { workingDir_ = std::move(value); }
  void setUser(std::optional<std::string> value) { user_ = std::move(value); }
  void setEnvironmentMap(std::optional<EnvironmentVariables> value) { environmentMap_ = std::move(value); }
  // Replaces the environment by these values with no removals; absent makes
  // it absent. Removals held before are lost.
  void setEnvironment(std::optional<std::map<std::string, std::string>> values);
  void setVolumes(std::optional<std::vector<VolumeSpec>> value) { volumes_ = std::move(value); }
  void setPorts(std::optional<std::vector<PortSpec>> value) { ports_ = std::move(value); }
  void setDependsOn(std::optional<std::vector<std::string>> value) { dependsOn_ = std::move(value); }
  void setHealthcheck(std::optional<ComposeHealthcheck> value) { healthcheck_ = std::move(value); }
  void setDeploy(std::optional<ComposeDeploy> value) { deploy_ = std::move(value); }
  void setXMirn(std::optional<MirnExtensions> value) { xMirn_ = std::move(value); }

  friend bool operator==(const ComposeService& a, const ComposeService& b) {
    return a.image_ == b.image_ && a.command_ == b.command_ && a.workingDir_ == b.workingDir_ &&
           a.user_ == b.user_ && a.environmentMap_ == b.environmentMap_ && a.volumes_ == b.volumes_ &&
           a.ports_ == b.ports_ && a.dependsOn_ == b.dependsOn_ && a.healthcheck_ == b.healthcheck_ &&
           a.deploy_ == b.deploy_ && a.xMirn_ == b.xMirn_;
  }

 private:
  std::optional<ImageReference> image_;
  std::optional<std::vector<std::string>> command_;
  std::optional<std::string> workingDir_;
  std::optional<std::string> user_;
  std::optional<EnvironmentVariables> environmentMap_;
  std::optional<std::vector<VolumeSpec>> volumes_;
  std::optional<std::vector<PortSpec>> ports_;
  std::optional<std::vector<std::string>> dependsOn_;
  std::optional<ComposeHealthcheck> healthcheck_;
  std::optional<ComposeDeploy> deploy_;
  std::optional<MirnExtensions> xMirn_;
};

template <>
struct RawEnum<ComposeService::CodingKeys> {
  using Key = ComposeService::CodingKeys;
  static constexpr std::string_view typeName = "ComposeService.CodingKeys";
  static constexpr std::array cases = {
      std::pair{Key::image, std::string_view{"image"}},
      std::pair{Key::command, std::string_view{"command"}},
      std::pair{Key::user, std::string_view{"user"}},
      std::pair{Key::environmentMap, std::string_view{"environment"}},
      std::pair{Key::volumes, std::string_view{"volumes"}},
      std::pair{Key::ports, std::string_view{"ports"}},
      std::pair{Key::workingDir, std::string_view{"working_dir"}},
      std::pair{Key::dependsOn, std::string_view{"depends_on"}},
      std::pair{Key::healthcheck, std::string_view{"healthcheck"}},
      std::pair{Key::deploy, std::string_view{"deploy"}},
      std::pair{Key::xMirn, std::string_view{"x-mirn"}},
  };
};

// Keys read and written in the order of CodingKeys, each only when present;
// other keys are dropped.
template <>
struct Coding<ComposeService> {
  static ComposeService decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeService& v);
};

// Raised when a service cannot become a container.
class ComposeConversionError : public std::runtime_error {
 public:
  enum class Kind { missingImage };

  static ComposeConversionError missingImage(std::string service);

  Kind kind() const { return kind_; }
  const std::string& service() const { return service_; }
  std::string errorDescription() const { return what(); }

 private:
  ComposeConversionError(Kind kind, std::string service, const std::string& description)
      : std::runtime_error(description), kind_(kind), service_(std::move(service)) {}

  Kind kind_;
  std::string service_;
};

}  // namespace mirn
