/*
 * Applies edits to the override document and its tags, leaving the base untouched. Setters go
 * through ensureService and ensureTags, which create what is missing, while removals look entries
 * up first so that they create nothing. Environment and metadata edits work on a copy and store it
 * back. Code that clears a tag calls dropEmptyTags afterwards, so that no entry without tags is
 * left behind.
 */
#include "compose/merged_compose.h"

#include <string>

namespace mirn {

namespace {

// Starts from an empty environment when the service has none, and stores the edited copy back;
// without the final call the edit would be lost.
template <class Edit>
void editEnvironment(ComposeService& service, Edit edit) {
  EnvironmentVariables environment = service.environmentMap().value_or(EnvironmentVariables());
  edit(environment);
  service.setEnvironmentMap(std::move(environment));
}

}  // namespace

// The pointer leads into the override's own map, so changes through it take effect at once; it is
// valid until that service is erased or the map is replaced.
ComposeService* MergedCompose::editableOverrideService(const std::string& name) {
  auto& services = overrideDocument_.mutableServices();
  const auto found = services.find(name);
  return found == services.end() ? nullptr : &found->second;
}

ComposeService& MergedCompose::ensureService(const std::string& name) {
  // try_emplace leaves an existing service as it is and default-constructs one only for a new
  // name.
  return overrideDocument_.mutableServices().try_emplace(name).first->second;
}

ServicePropertyTags& MergedCompose::ensureTags(const std::string& name) {
  return overrideTags_.try_emplace(name).first->second;
}

// Has to run after the tag is reset, since it erases the entry only when no tag remains; an
// unknown name is ignored.
void MergedCompose::dropEmptyTags(const std::string& name) {
  const auto found = overrideTags_.find(name);
  if (found != overrideTags_.end() && !found->second.hasAnyTag()) overrideTags_.erase(found);
}

template <class Edit>
void MergedCompose::editInstance(Edit edit) {
  std::optional<ComposeXMirn> block = overrideDocument_.xMirn();
  // Metadata is never created here: without an instance there is nothing to edit, and the document
  // stays unchanged.
  if (!block || !block->instance) return;
  edit(*block->instance);
  // xMirn() returns a copy, so the edited block must be put back.
  overrideDocument_.setXMirn(std::move(block));
}

void MergedCompose::setPortOverride(const std::string& service, std::vector<PortSpec> ports) {
  ensureService(service).setPorts(std::move(ports));
  ensureTags(service).ports = ComposeTag::override;
}

// The value and the tag are handled separately because either may exist without the other.
void MergedCompose::removePortOverride(const std::string& service) {
  if (ComposeService* found = editableOverrideService(service)) found->setPorts(std::nullopt);
  if (const auto tags = overrideTags_.find(service); tags != overrideTags_.end()) tags->second.ports.reset();
  dropEmptyTags(service);
}

// Walks the base's names while the edits touch only the override, so the loop isn't disturbed. If
// the base has "web" and "db" and only "web" is kept, "web" gets its list and "db" loses its ports
// and their tag.
void MergedCompose::clearPortOverrides(const std::map<std::string, std::vector<PortSpec>>& keeping) {
  for (const auto& entry : base_.services()) {
    const std::string& name = entry.first;
    if (const auto kept = keeping.find(name); kept != keeping.end()) {
      setPortOverride(name, kept->second);
    } else {
      removePortOverride(name);
    }
  }
}

// Taking the name out of the removals matters: the merge applies removals last and would otherwise
// drop the new value.
void MergedCompose::setEnvOverride(const std::string& service, const std::string& key, const std::string& value) {
  editEnvironment(ensureService(service), [&](EnvironmentVariables& environment) {
    environment.values.insert_or_assign(key, value);
    environment.removals.erase(key);
  });
}

// Forgets both a value and a removal, so an untagged merge shows the template's variable again.
void MergedCompose::removeEnvOverride(const std::string& service, const std::string& key) {
  ComposeService* found = editableOverrideService(service);
  if (!found || !found->environmentMap()) return;
  EnvironmentVariables environment = *found->environmentMap();
  environment.values.erase(key);
  environment.removals.erase(key);
  found->setEnvironmentMap(environment.isEmpty() ? std::nullopt : std::optional(std::move(environment)));
}

// The mirror image of setEnvOverride: the value goes and the removal is recorded, which keeps the
// name in one collection.
void MergedCompose::nullifyEnvVar(const std::string& service, const std::string& key) {
  editEnvironment(ensureService(service), [&](EnvironmentVariables& environment) {
    environment.values.erase(key);
    environment.removals.insert(key);
  });
}

// Any CPU limit in the override is lost, but an untagged merge still fills it from the base: a
// base CPU limit of "0.5" with 512 here gives "0.5" and "512M".
void MergedCompose::setResourceOverride(const std::string& service, std::int64_t memoryMB) {
  const ComposeResourceLimits limits{std::nullopt, std::to_string(memoryMB) + "M"};
  ensureService(service).setDeploy(ComposeDeploy{ComposeResources{limits}});
}

void MergedCompose::removeResourceOverride(const std::string& service) {
  if (ComposeService* found = editableOverrideService(service)) found->setDeploy(std::nullopt);
}

void MergedCompose::setAutoStart(bool autoStart) {
  editInstance([&](InstanceMetadata& instance) { instance.autoStart = autoStart; });
}

void MergedCompose::setInstanceName(const std::string& name) {
  editInstance([&](InstanceMetadata& instance) { instance.name = name; });
}

void MergedCompose::dismissNotice(const std::string& noticeId) {
  // The ids form a set, so dismissing a notice twice has no further effect.
  editInstance([&](InstanceMetadata& instance) { instance.dismissedNoticeIds.insert(noticeId); });
}

void MergedCompose::restoreAllNotices() {
  editInstance([](InstanceMetadata& instance) { instance.dismissedNoticeIds.clear(); });
}

void MergedCompose::setPropertyTag(const std::string& service, const std::string& yamlKey, ComposeTag tag) {
  ensureTags(service).setTag(tag, yamlKey);
  // A tag is written onto its key in the service's entry of the instance's
  // file; without an entry it would be lost on the next save.
  if (ServicePropertyTags::isTaggableKey(yamlKey)) ensureService(service);
}

// The override service stays even if it was added just to carry this tag.
void MergedCompose::clearPropertyTag(const std::string& service, const std::string& yamlKey) {
  if (const auto tags = overrideTags_.find(service); tags != overrideTags_.end()) {
    tags->second.setTag(std::nullopt, yamlKey);
  }
  dropEmptyTags(service);
}

}  // namespace mirn
