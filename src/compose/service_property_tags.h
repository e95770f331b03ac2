// The tags of one override service, one per taggable property, and the table
// that ties each of them to its key in the compose file.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "compose/compose_tag.h"

namespace mirn {

struct ServicePropertyTags {
  // The property's key in a compose service and the field holding its tag.
  struct YamlKey {
    std::string_view yamlKey;
    std::optional<ComposeTag> ServicePropertyTags::*field;
  };

  std::optional<ComposeTag> image;
  std::optional<ComposeTag> command;
  std::optional<ComposeTag> workingDir;
  std::optional<ComposeTag> user;
  std::optional<ComposeTag> environment;
  std::optional<ComposeTag> volumes;
  std::optional<ComposeTag> ports;
  std::optional<ComposeTag> dependsOn;
  std::optional<ComposeTag> healthcheck;
  std::optional<ComposeTag> deploy;

  // The ten taggable keys in field order; the files are read and written in
  // this order too.
  static const std::array<YamlKey, 10> yamlKeys;

  // True for one of the ten keys, compared exactly.
  static bool isTaggableKey(std::string_view yamlKey);

  // The tag of the property under `yamlKey`; absent for any other key.
  std::optional<ComposeTag> tag(std::string_view yamlKey) const;
  // Sets or, with an absent tag, clears it; any other key changes nothing.
  void setTag(std::optional<ComposeTag> tag, std::string_view yamlKey);
  bool hasAnyTag() const;

  friend bool operator==(const ServicePropertyTags&, const ServicePropertyTags&) = default;
};

}  // namespace mirn
