// The read-only view of one compose service, so that a parsed service and a
// merged one serve code alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/compose_healthcheck.h"
#include "compose/image_reference.h"
#include "compose/mirn_extensions.h"
#include "compose/port_spec.h"
#include "compose/volume_spec.h"

namespace mirn {

class ComposeServiceProtocol {
 public:
  virtual ~ComposeServiceProtocol() = default;

  virtual std::optional<ImageReference> image() const = 0;
  virtual std::optional<std::vector<std::string>> command() const = 0;
  virtual std::optional<std::string> workingDir() const = 0;
  virtual std::optional<std::string> user() const = 0;
  // The variables' values; removals are never visible here.
  virtual std::optional<std::map<std::string, std::string>> environment() const = 0;
  virtual std::optional<std::vector<VolumeSpec>> volumes() const = 0;
  virtual std::optional<std::vector<PortSpec>> ports() const = 0;
  virtual std::optional<std::vector<std::string>> dependsOn() const = 0;
  virtual std::optional<ComposeHealthcheck> healthcheck() const = 0;
  virtual std::optional<ComposeDeploy> deploy() const = 0;
  virtual std::optional<MirnExtensions> xMirn() const = 0;

 protected:
  ComposeServiceProtocol() = default;
  ComposeServiceProtocol(const ComposeServiceProtocol&) = default;
  ComposeServiceProtocol& operator=(const ComposeServiceProtocol&) = default;
};

}  // namespace mirn
