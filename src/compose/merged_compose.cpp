/*
 * Computes the merged view of a template document and an instance's override, and answers what the
 * override itself changes. Services are only paired up here by name with their tags; the property
 * merge happens later, inside each MergedComposeService. The metadata block has no tags and is
 * merged directly, with override fields winning. The remaining queries look at the override alone,
 * so they can differ from the merged result.
 */
#include "compose/merged_compose.h"

namespace mirn {

namespace {

// Presence alone decides: an override value that is present but empty still wins, and an absent
// one can't clear the base's value.
template <class Value>
std::optional<Value> overrideFirst(const std::optional<Value>& overrideValue, const std::optional<Value>& baseValue) {
  return overrideValue ? overrideValue : baseValue;
}

// Works field by field, so an override that carries just a value keeps the template's source,
// length, display name and description.
TemplateVariable mergedVariable(const TemplateVariable& base, const TemplateVariable& overrides) {
  return {overrideFirst(overrides.source, base.source), overrideFirst(overrides.length, base.length),
          overrideFirst(overrides.displayName, base.displayName),
          overrideFirst(overrides.description, base.description), overrideFirst(overrides.value, base.value)};
}

using Variables = std::map<std::string, TemplateVariable>;

// An instance's file keeps only each variable's value; the template's
// declaration completes it.
std::optional<Variables> mergedVariables(const std::optional<Variables>& base,
                                         const std::optional<Variables>& overrides) {
  // With one side absent the other is returned untouched, which may itself be absent; the loop
  // below can then rely on both maps.
  if (!base) return overrides;
  if (!overrides) return base;
  Variables merged = *base;
  for (const auto& [name, variable] : *overrides) {
    const auto found = merged.find(name);
    // A variable that the template doesn't declare is kept as the override has it.
    if (found == merged.end()) {
      merged.emplace(name, variable);
    } else {
      found->second = mergedVariable(found->second, variable);
    }
  }
  return merged;
}

// Folds a missing block and a block without variables into the same absent result.
std::optional<Variables> variablesOf(const std::optional<ComposeXMirn>& block) {
  return block ? block->variables : std::nullopt;
}

}  // namespace

// Copies both service maps once, then builds the union of their names. Each merged service owns
// copies of its parts, so it doesn't follow later edits to this document.
std::map<std::string, MergedComposeService> MergedCompose::services() const {
  const std::map<std::string, ComposeService> baseServices = base_.services();
  const std::map<std::string, ComposeService> overrideServices = overrideDocument_.services();
  const auto serviceIn = [](const std::map<std::string, ComposeService>& services, const std::string& name) {
    const auto found = services.find(name);
    return found == services.end() ? std::optional<ComposeService>() : found->second;
  };

  std::map<std::string, MergedComposeService> merged;
  const auto add = [&](const std::string& name) {
    // The second loop meets names the first has already added; skipping them avoids building the
    // same merged service again.
    if (merged.contains(name)) return;
    const auto tags = overrideTags_.find(name);
    // A service without a tags entry gets default tags. Tags are looked up per service name, so an
    // entry whose name is in neither document is never reached.
    merged.emplace(name, MergedComposeService(serviceIn(baseServices, name), serviceIn(overrideServices, name),
                                              tags == overrideTags_.end() ? ServicePropertyTags() : tags->second));
  };
  for (const auto& entry : baseServices) add(entry.first);
  for (const auto& entry : overrideServices) add(entry.first);
  return merged;
}

std::optional<ComposeXMirn> MergedCompose::xMirn() const {
  const std::optional<ComposeXMirn> baseBlock = base_.xMirn();
  const std::optional<ComposeXMirn> overrideBlock = overrideDocument_.xMirn();
  if (!baseBlock || !overrideBlock) return overrideBlock ? overrideBlock : baseBlock;
  // The instance metadata is taken whole from one side, unlike the variables.
  return ComposeXMirn{overrideFirst(overrideBlock->instance, baseBlock->instance),
                      mergedVariables(baseBlock->variables, overrideBlock->variables)};
}

// Reaches the same variables as xMirn() without merging the instance metadata.
std::map<std::string, std::string> MergedCompose::resolvedVariableValues() const {
  const std::optional<Variables> merged =
      mergedVariables(variablesOf(base_.xMirn()), variablesOf(overrideDocument_.xMirn()));
  std::map<std::string, std::string> values;
  if (!merged) return values;
  for (const auto& [name, variable] : *merged) {
    // A variable declared without a value on either side is left out, so callers can't tell it
    // from an undeclared one.
    if (variable.value) values.emplace(name, *variable.value);
  }
  return values;
}

std::optional<ComposeService> MergedCompose::overrideService(const std::string& name) const {
  const std::map<std::string, ComposeService> services = overrideDocument_.services();
  const auto found = services.find(name);
  return found == services.end() ? std::nullopt : std::optional<ComposeService>(found->second);
}

// An empty port list counts as overridden, since presence is tested and not content.
bool MergedCompose::isPortOverridden(const std::string& service) const {
  const std::optional<ComposeService> found = overrideService(service);
  return found && found->ports().has_value();
}

// A name held as both a value and a removal answers true here and in isEnvRemoved, although the
// merged environment drops it.
bool MergedCompose::isEnvOverridden(const std::string& service, const std::string& key) const {
  const std::optional<ComposeService> found = overrideService(service);
  return found && found->environmentMap() && found->environmentMap()->values.contains(key);
}

bool MergedCompose::isEnvRemoved(const std::string& service, const std::string& key) const {
  const std::optional<ComposeService> found = overrideService(service);
  return found && found->environmentMap() && found->environmentMap()->removals.contains(key);
}

std::map<std::string, std::string> MergedCompose::overrideEnvVars(const std::string& service) const {
  const std::optional<ComposeService> found = overrideService(service);
  if (!found || !found->environmentMap()) return {};
  return found->environmentMap()->values;
}

std::vector<OverrideEnvVar> MergedCompose::allOverrideEnvVars() const {
  std::vector<OverrideEnvVar> result;
  for (const auto& [serviceName, service] : overrideDocument_.services()) {
    if (!service.environmentMap()) continue;
    for (const auto& [name, value] : service.environmentMap()->values) result.push_back({serviceName, name, value});
  }
  return result;
}

bool MergedCompose::isResourceOverridden(const std::string& service) const {
  const std::optional<ComposeService> found = overrideService(service);
  if (!found) return false;
  const std::optional<ComposeDeploy> deploy = found->deploy();
  // Each level is tested before the next is read, because deploy, resources and limits can each be
  // absent.
  return deploy && deploy->resources && deploy->resources->limits;
}

}  // namespace mirn
