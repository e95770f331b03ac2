// An instance's effective compose document: the template's document as the
// base, merged with the instance's override document under the override's
// tags. Every change the engine records for an instance is an edit here, and
// the override with its tags is what the instance's file keeps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/merged_compose_service.h"
#include "compose/mirn_compose.h"
#include "compose/mirn_compose_protocol.h"
#include "compose/serializable_override.h"
#include "compose/service_property_tags.h"

namespace mirn {

// One value of an override service's environment.
struct OverrideEnvVar {
  std::string serviceName;
  std::string name;
  std::string value;

  friend bool operator==(const OverrideEnvVar&, const OverrideEnvVar&) = default;
};

// Reads merge afresh on every call, so a read after an edit sees it. Edits
// change only the override and its tags, never the base, and never fail.
class MergedCompose final : public MirnComposeProtocol<MergedComposeService> {
 public:
  MergedCompose(MirnCompose base, MirnCompose overrideDocument, std::map<std::string, ServicePropertyTags> overrideTags)
      : base_(std::move(base)), overrideDocument_(std::move(overrideDocument)), overrideTags_(std::move(overrideTags)) {}

  const MirnCompose& base() const { return base_; }

  // Every service that either document has; a name with only tags is none.
  std::map<std::string, MergedComposeService> services() const override;
  // One side's block whole, or with both the override's instance first and
  // the variables merged field by field.
  std::optional<ComposeXMirn> xMirn() const override;
  // The merged variables that have a value.
  std::map<std::string, std::string> resolvedVariableValues() const;

  // What the instance's file receives.
  SerializableOverride overrideForSerialization() const { return {overrideDocument_, overrideTags_}; }
  // May hold entries for names that no document has as a service.
  const std::map<std::string, ServicePropertyTags>& overrideTagsForIntrospection() const { return overrideTags_; }

  // These read the override document only, never the base or the tags.
  bool isPortOverridden(const std::string& service) const;
  bool isEnvOverridden(const std::string& service, const std::string& key) const;
  bool isEnvRemoved(const std::string& service, const std::string& key) const;
  std::map<std::string, std::string> overrideEnvVars(const std::string& service) const;
  // In no particular order.
  std::vector<OverrideEnvVar> allOverrideEnvVars() const;
  // True when the override service has deploy limits, even empty ones.
  bool isResourceOverridden(const std::string& service) const;

  // Ports: stores the list (an empty one too) and tags it "override", so the
  // merged ports are exactly this list.
  void setPortOverride(const std::string& service, std::vector<PortSpec> ports);
  // Drops the override's ports and their tag; the service stays.
  void removePortOverride(const std::string& service);
  // For every base service: the kept list, or no port override at all.
  // Services only the override has, and kept names the base lacks, are left.
  void clearPortOverrides(const std::map<std::string, std::vector<PortSpec>>& keeping);

  // Environment edits leave the environment tag alone.
  void setEnvOverride(const std::string& service, const std::string& key, const std::string& value);
  // Creates nothing; an environment left empty becomes absent.
  void removeEnvOverride(const std::string& service, const std::string& key);
  // Records a removal of the template's variable.
  void nullifyEnvVar(const std::string& service, const std::string& key);

  // Replaces the override's whole deploy by a memory limit of `memoryMB`
  // megabytes ("512M"), a CPU limit included; the deploy tag stays.
  void setResourceOverride(const std::string& service, std::int64_t memoryMB);
  // Creates nothing.
  void removeResourceOverride(const std::string& service);

  // Act only when the override holds the instance's metadata.
  void setAutoStart(bool autoStart);
  void setInstanceName(const std::string& name);
  void dismissNotice(const std::string& noticeId);
  void restoreAllNotices();

  // For one of the ten taggable keys this also adds an empty override service
  // when the name has none, so that the tag has a key to live on in the
  // instance's file. Any other key leaves a tags entry with no tag.
  void setPropertyTag(const std::string& service, const std::string& yamlKey, ComposeTag tag);
  // Creates nothing; an entry left with no tag is dropped.
  void clearPropertyTag(const std::string& service, const std::string& yamlKey);

  friend bool operator==(const MergedCompose& a, const MergedCompose& b) {
    return a.base_ == b.base_ && a.overrideDocument_ == b.overrideDocument_ && a.overrideTags_ == b.overrideTags_;
  }

 private:
  std::optional<ComposeService> overrideService(const std::string& name) const;
  ComposeService* editableOverrideService(const std::string& name);
  ComposeService& ensureService(const std::string& name);
  ServicePropertyTags& ensureTags(const std::string& name);
  void dropEmptyTags(const std::string& name);
  template <class Edit>
  void editInstance(Edit edit);

  MirnCompose base_;
  MirnCompose overrideDocument_;
  std::map<std::string, ServicePropertyTags> overrideTags_;
};

}  // namespace mirn
