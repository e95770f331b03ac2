/*
 * Converts the persisted part of an instance to and from keyed form. Both directions handle the
 * same seven keys, so a new field has to be added to each.
 */
#include "models/instance_metadata.h"

#include "models/text_order.h"

namespace mirn {

InstanceMetadata Coding<InstanceMetadata>::decode(const Decoder& d) {
  // autoStart has no initial value in the struct and is indeterminate until its key is read below.
  InstanceMetadata metadata;
  metadata.id = d.decode<std::string>("id");
  metadata.name = d.decode<std::string>("name");
  metadata.templateId = d.decode<std::string>("templateId");
  metadata.templateVersion = d.decode<std::string>("templateVersion");
  metadata.createdAt = d.decode<Date>("createdAt");
  metadata.autoStart = d.decode<bool>("autoStart");
  metadata.dismissedNoticeIds = d.decode<std::set<std::string>>("dismissedNoticeIds");
  return metadata;
}

void Coding<InstanceMetadata>::encode(Encoder& e, const InstanceMetadata& v) {
  e.encode("id", v.id);
  e.encode("name", v.name);
  e.encode("templateId", v.templateId);
  e.encode("templateVersion", v.templateVersion);
  e.encode("createdAt", v.createdAt);
  e.encode("autoStart", v.autoStart);
  // A fixed order makes equal sets produce the same output.
  e.encode("dismissedNoticeIds", inCodePointOrder(v.dismissedNoticeIds));
}

}  // namespace mirn
