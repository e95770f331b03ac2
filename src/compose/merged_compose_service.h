// One service of an instance's effective document: the template's service and
// the override's, merged property by property under the service's tags.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/compose_service.h"
#include "compose/compose_service_protocol.h"
#include "compose/service_property_tags.h"

namespace mirn {

// Every getter merges afresh from the stored parts; nothing is cached.
class MergedComposeService final : public ComposeServiceProtocol {
 public:
  MergedComposeService(std::optional<ComposeService> base, std::optional<ComposeService> overrideService,
                       ServicePropertyTags tags)
      : base_(std::move(base)), override_(std::move(overrideService)), tags_(tags) {}

  // The template's service of this name, if any.
  const std::optional<ComposeService>& base() const { return base_; }
  // The override's service of this name, if any.
  const std::optional<ComposeService>& overrideService() const { return override_; }
  const ServicePropertyTags& tags() const { return tags_; }

  // Without a tag the override's value when present, else the base's; under
  // "override" the override's even when absent; under "reset" absent. Lists
  // and health checks are taken whole from one side.
  std::optional<ImageReference> image() const override;
  std::optional<std::vector<std::string>> command() const override;
  std::optional<std::string> workingDir() const override;
  std::optional<std::string> user() const override;
  // Without a tag the base's values with the override's put in and its
  // removals taken out; an empty result is absent.
  std::optional<std::map<std::string, std::string>> environment() const override;
  std::optional<std::vector<VolumeSpec>> volumes() const override;
  std::optional<std::vector<PortSpec>> ports() const override;
  std::optional<std::vector<std::string>> dependsOn() const override;
  std::optional<ComposeHealthcheck> healthcheck() const override;
  // Without a tag one side whole, except that two sets of limits merge field
  // by field.
  std::optional<ComposeDeploy> deploy() const override;
  // Never tagged: the override's block when present, else the base's.
  std::optional<MirnExtensions> xMirn() const override;

  friend bool operator==(const MergedComposeService&, const MergedComposeService&) = default;

 private:
  std::optional<ComposeService> base_;
  std::optional<ComposeService> override_;
  ServicePropertyTags tags_;
};

}  // namespace mirn
