/*
 * Carries property tags, which are held apart from the typed document, across the YAML boundary.
 * Writing encodes the document to a node tree, puts the tags on it and only then emits text;
 * reading parses the text, lifts the tags off into a map and decodes what remains. Both directions
 * edit the tree in place and find the services through the same helper.
 */
#include "compose/override_document.h"

#include <optional>
#include <string>

#include "platform/coding.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {

namespace {

constexpr std::string_view kServicesKey = "services";
constexpr DateStrategy kFileDates = DateStrategy::yamlTimestamp;

std::string nodeTag(ComposeTag tag) { return "!" + std::string(rawValue(tag)); }

std::optional<ComposeTag> composeTagOfNode(const yaml::Node& node) {
  const std::string& tag = node.tag();
  // A lone "!" names nothing. "!reset" is looked up as "reset"; a name that is no ComposeTag gives
  // nothing, so the node keeps its tag.
  if (tag.size() < 2 || tag.front() != '!') return std::nullopt;
  return fromRawValue<ComposeTag>(std::string_view(tag).substr(1));
}

yaml::Node* servicesMapping(yaml::Node& document) {
  if (!document.isMapping()) return nullptr;
  yaml::Node* services = document.find(kServicesKey);
  return services && services->isMapping() ? services : nullptr;
}

void tagService(yaml::Node& service, const ServicePropertyTags& tags) {
  for (const auto& [yamlKey, field] : ServicePropertyTags::yamlKeys) {
    const std::optional<ComposeTag> tag = tags.*field;
    if (!tag) continue;
    if (yaml::Node* value = service.find(yamlKey)) {
      value->setTag(nodeTag(*tag));
    } else {
      // A tag needs a node to sit on, so the tag of a property the service lacks still reaches the
      // file, on a null.
      yaml::Node tagged = yaml::Node::null();
      tagged.setTag(nodeTag(*tag));
      service.set(std::string(yamlKey), std::move(tagged));
    }
  }
}

ServicePropertyTags untagService(yaml::Node& service) {
  ServicePropertyTags tags;
  for (const auto& [yamlKey, field] : ServicePropertyTags::yamlKeys) {
    yaml::Node* value = service.find(yamlKey);
    if (!value) continue;
    if (const std::optional<ComposeTag> tag = composeTagOfNode(*value)) {
      tags.*field = tag;
      value->setTag({});
    }
  }
  return tags;
}

}  // namespace

void applyPropertyTags(yaml::Node& document, const ServiceTagMap& tags) {
  yaml::Node* services = servicesMapping(document);
  if (!services) return;
  for (const auto& [name, serviceTags] : tags) {
    yaml::Node* service = services->find(name);
    if (service && service->isMapping()) tagService(*service, serviceTags);
  }
}

ServiceTagMap extractPropertyTags(yaml::Node& document) {
  ServiceTagMap tags;
  yaml::Node* services = servicesMapping(document);
  if (!services) return tags;
  for (yaml::MappingEntry& entry : services->entries()) {
    if (!entry.value.isMapping()) continue;
    const ServicePropertyTags serviceTags = untagService(entry.value);
    // Services without tags get no entry, so an entry with no tag set that was given to the writer
    // does not come back on reading.
    if (serviceTags.hasAnyTag()) tags.insert_or_assign(entry.key, serviceTags);
  }
  return tags;
}

std::string encodeOverrideDocument(const SerializableOverride& override) {
  yaml::Node document = encodeToYaml(override.compose, kFileDates);
  applyPropertyTags(document, override.tags);
  return yaml::emit(document, {.sortKeys = true});
}

SerializableOverride decodeOverrideDocument(std::string_view text) {
  yaml::Node document = parseYamlDocument(text);
  // Has to come before decoding, because it strips the tags from the very nodes the decoder then
  // reads.
  ServiceTagMap tags = extractPropertyTags(document);
  return {decodeFromYaml<MirnCompose>(document, kFileDates), std::move(tags)};
}

}  // namespace mirn
