/*
 * Works out the effective value of each service property from the template's service, the
 * override's service and the tags. Most getters pass their tag and a member pointer to
 * mergedWhole, which picks one side. Environment and deploy have their own paths because their
 * contents can be combined, and the extension block ignores tags. Either service may be absent,
 * which reads like a service without that property.
 */
#include "compose/merged_compose_service.h"

namespace mirn {

namespace {

// The getter's type fixes Value, so one helper serves properties of different types.
template <class Value>
using Getter = std::optional<Value> (ComposeService::*)() const;

template <class Value>
std::optional<Value> valueOf(const std::optional<ComposeService>& service, Getter<Value> getter) {
  if (!service) return std::nullopt;
  return ((*service).*getter)();
}

// The rule shared by every property that is taken whole from one side.
template <class Value>
std::optional<Value> mergedWhole(std::optional<ComposeTag> tag, const std::optional<ComposeService>& base,
                                 const std::optional<ComposeService>& overrideService, Getter<Value> getter) {
  // Reset is checked first, so it hides the override's own value as well as the base's.
  if (tag == ComposeTag::reset) return std::nullopt;
  std::optional<Value> overrideValue = valueOf(overrideService, getter);
  // Under the override tag an absent value is returned as absent instead of falling through to the
  // base. Without a tag, a present value wins even if it is an empty list.
  if (overrideValue || tag == ComposeTag::override) return overrideValue;
  return valueOf(base, getter);
}

}  // namespace

std::optional<ImageReference> MergedComposeService::image() const {
  return mergedWhole(tags_.image, base_, override_, &ComposeService::image);
}

std::optional<std::vector<std::string>> MergedComposeService::command() const {
  return mergedWhole(tags_.command, base_, override_, &ComposeService::command);
}

std::optional<std::string> MergedComposeService::workingDir() const {
  return mergedWhole(tags_.workingDir, base_, override_, &ComposeService::workingDir);
}

std::optional<std::string> MergedComposeService::user() const {
  return mergedWhole(tags_.user, base_, override_, &ComposeService::user);
}

// Returns plain values, so removals serve only as input to the merge. With base A=1, B=2 and an
// override that sets B=3 and removes A, the untagged result is B=3.
std::optional<std::map<std::string, std::string>> MergedComposeService::environment() const {
  if (tags_.environment == ComposeTag::reset) return std::nullopt;
  const std::optional<EnvironmentVariables> overrides =
      override_ ? override_->environmentMap() : std::optional<EnvironmentVariables>();
  if (tags_.environment == ComposeTag::override) {
    // Removals are ignored under this tag, since the base's values don't take part.
    if (!overrides || overrides->values.empty()) return std::nullopt;
    return overrides->values;
  }

  const std::optional<EnvironmentVariables> base =
      base_ ? base_->environmentMap() : std::optional<EnvironmentVariables>();
  if (!base || base->values.empty()) {
    // Removals have nothing to take away from.
    if (!overrides || overrides->values.empty()) return std::nullopt;
    return overrides->values;
  }
  // The base is known to have values here, so the result isn't empty.
  if (!overrides) return base->values;

  std::map<std::string, std::string> merged = base->values;
  for (const auto& [name, value] : overrides->values) merged.insert_or_assign(name, value);
  // Removals run after the values are put in, so a name in both collections ends up removed, which
  // matches how the environment is encoded.
  for (const std::string& name : overrides->removals) merged.erase(name);
  if (merged.empty()) return std::nullopt;
  return merged;
}

std::optional<std::vector<VolumeSpec>> MergedComposeService::volumes() const {
  return mergedWhole(tags_.volumes, base_, override_, &ComposeService::volumes);
}

std::optional<std::vector<PortSpec>> MergedComposeService::ports() const {
  return mergedWhole(tags_.ports, base_, override_, &ComposeService::ports);
}

std::optional<std::vector<std::string>> MergedComposeService::dependsOn() const {
  return mergedWhole(tags_.dependsOn, base_, override_, &ComposeService::dependsOn);
}

std::optional<ComposeHealthcheck> MergedComposeService::healthcheck() const {
  return mergedWhole(tags_.healthcheck, base_, override_, &ComposeService::healthcheck);
}

// Differs from mergedWhole only without a tag, when both sides reach down to limits. Base limits
// of cpus "0.5" and memory "256M" with an override of memory "512M" give cpus "0.5" and memory
// "512M".
std::optional<ComposeDeploy> MergedComposeService::deploy() const {
  if (tags_.deploy == ComposeTag::reset) return std::nullopt;
  std::optional<ComposeDeploy> overrideDeploy = valueOf(override_, &ComposeService::deploy);
  if (tags_.deploy == ComposeTag::override) return overrideDeploy;

  std::optional<ComposeDeploy> baseDeploy = valueOf(base_, &ComposeService::deploy);
  // The first rule that applies decides: a side without a deploy, then without
  // resources, then without limits, gives way to the other side whole.
  if (!baseDeploy) return overrideDeploy;
  if (!overrideDeploy) return baseDeploy;
  if (!baseDeploy->resources) return overrideDeploy;
  if (!overrideDeploy->resources) return baseDeploy;
  const std::optional<ComposeResourceLimits>& baseLimits = baseDeploy->resources->limits;
  const std::optional<ComposeResourceLimits>& overrideLimits = overrideDeploy->resources->limits;
  if (!baseLimits) return overrideDeploy;
  if (!overrideLimits) return baseDeploy;

  // Each field falls back on its own, so an override can't remove a base limit by leaving it out.
  ComposeResourceLimits limits{overrideLimits->cpus ? overrideLimits->cpus : baseLimits->cpus,
                               overrideLimits->memory ? overrideLimits->memory : baseLimits->memory};
  return ComposeDeploy{ComposeResources{std::move(limits)}};
}

// The block is taken whole, so a present override block hides everything in the base's, including
// its notices.
std::optional<MirnExtensions> MergedComposeService::xMirn() const {
  std::optional<MirnExtensions> overrideBlock = valueOf(override_, &ComposeService::xMirn);
  return overrideBlock ? overrideBlock : valueOf(base_, &ComposeService::xMirn);
}

}  // namespace mirn
