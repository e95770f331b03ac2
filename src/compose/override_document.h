// An instance's file: the override document in YAML with its tags as node
// tags ("!override", "!reset") on the service keys they govern.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "compose/serializable_override.h"
#include "compose/service_property_tags.h"
#include "platform/yaml/node.h"

namespace mirn {

using ServiceTagMap = std::map<std::string, ServicePropertyTags>;

// Puts every set tag onto its key in the service's mapping under "services",
// adding the key with a tagged null when the service lacks it. Services are
// matched by the text of their key, whether it is written plain or quoted;
// tags of a service the document does not hold are not written. A document
// without a "services" mapping is left as it is. Tagging keeps a scalar's
// text and style and a collection's order.
void applyPropertyTags(yaml::Node& document, const ServiceTagMap& tags);

// Takes the "!override" and "!reset" tags off the ten taggable keys of every
// service and answers them by service name; the nodes are again read by
// their content, so a tagged "~" becomes an absent value. Every other tag,
// and any tag below or beside those keys, stays for the decoder.
ServiceTagMap extractPropertyTags(yaml::Node& document);

// The file's text: the document's coded form with the tags applied, every
// mapping's keys sorted, timestamps as YAML timestamps. Throws YamlError when
// a text cannot be written.
std::string encodeOverrideDocument(const SerializableOverride& override);

// Reads a file's text back. Throws DecodeError for text that is not one YAML
// document or not an override document.
SerializableOverride decodeOverrideDocument(std::string_view text);

}  // namespace mirn
