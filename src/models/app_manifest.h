// The manifest of a catalog template: what users browse, the template's
// version, and where an instance's web interface is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/app_category.h"
#include "models/app_link.h"
#include "platform/coding.h"

namespace mirn {

struct AppManifest {
  std::string id;
  std::string name;
  std::string tagline;
  std::string description;
  std::string icon;
  AppCategory category = AppCategory::utilities;
  std::vector<std::string> tags;
  std::vector<std::string> features;
  std::vector<std::string> screenshots;
  std::vector<AppLink> links;
  std::optional<std::int64_t> webPort;
  std::optional<std::string> webScheme;
  std::optional<std::string> webPath;
  std::string version;

  // A fixed sample manifest for previews and test catalogs.
  static const AppManifest& preview();

  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

// Manifest files may leave out everything but "id", "name", "description"
// and "icon"; the defaults are filled in on reading and written back.
template <>
struct Coding<AppManifest> {
  static AppManifest decode(const Decoder& d);
  static void encode(Encoder& e, const AppManifest& manifest);
};

}  // namespace mirn
