/*
 * Supplies a constant sample manifest and maps manifests to and from their keyed form. Decoding
 * replaces missing descriptive keys with plain defaults, so later code sees ordinary strings and
 * lists, while the three web settings stay optional. Encoding uses the same key names, so a key
 * renamed on one side must be renamed on the other.
 */
#include "models/app_manifest.h"

namespace mirn {
namespace {

constexpr auto kDefaultVersion = "1.0.0";

}  // namespace

const AppManifest& AppManifest::preview() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The designated initializers must follow the declaration order of the struct's fields.
  static const AppManifest manifest{
      .id = "preview-app",
      .name = "Preview App",
      .tagline = "A sample app for previews",
      .description = "A sample app that shows how a catalog template is presented.",
      .icon = "preview-app",
      .category = AppCategory::utilities,
      .tags = {"sample"},
      .features = {"Shows a catalog entry"},
      .screenshots = {},
      .links =
          {
              AppLink{"https://example.com/docs", LinkType::documentation, std::nullopt},
              AppLink{"https://example.com/source", LinkType::github, std::nullopt},
              AppLink{"https://example.com/chat", LinkType::discord, std::nullopt},
          },
      .webPort = 8080,
      .webScheme = std::nullopt,
      .webPath = std::nullopt,
      .version = kDefaultVersion,
  };
  return manifest;
}

AppManifest Coding<AppManifest>::decode(const Decoder& d) {
  using Texts = std::vector<std::string>;
  AppManifest manifest;
  manifest.id = d.decode<std::string>("id");
  manifest.name = d.decode<std::string>("name");
  // After this a missing tagline and an empty one can't be told apart.
  manifest.tagline = d.decodeIfPresent<std::string>("tagline").value_or("");
  manifest.description = d.decode<std::string>("description");
  manifest.icon = d.decode<std::string>("icon");
  manifest.category = d.decodeIfPresent<AppCategory>("category").value_or(AppCategory::utilities);
  manifest.tags = d.decodeIfPresent<Texts>("tags").value_or(Texts{});
  manifest.features = d.decodeIfPresent<Texts>("features").value_or(Texts{});
  manifest.screenshots = d.decodeIfPresent<Texts>("screenshots").value_or(Texts{});
  manifest.links = d.decodeIfPresent<std::vector<AppLink>>("links").value_or(std::vector<AppLink>{});
  // The web settings get no fallback here, so readers of the manifest must handle their absence.
  manifest.webPort = d.decodeIfPresent<std::int64_t>("webPort");
  manifest.webScheme = d.decodeIfPresent<std::string>("webScheme");
  manifest.webPath = d.decodeIfPresent<std::string>("webPath");
  // A manifest without "version" reads as "1.0.0" and is encoded with that version from then on.
  manifest.version = d.decodeIfPresent<std::string>("version").value_or(kDefaultVersion);
  return manifest;
}

void Coding<AppManifest>::encode(Encoder& e, const AppManifest& manifest) {
  e.encode("id", manifest.id);
  e.encode("name", manifest.name);
  e.encode("tagline", manifest.tagline);
  e.encode("description", manifest.description);
  e.encode("icon", manifest.icon);
  e.encode("category", manifest.category);
  e.encode("tags", manifest.tags);
  e.encode("features", manifest.features);
  e.encode("screenshots", manifest.screenshots);
  e.encode("links", manifest.links);
  e.encodeIfPresent("webPort", manifest.webPort);
  e.encodeIfPresent("webScheme", manifest.webScheme);
  e.encodeIfPresent("webPath", manifest.webPath);
  e.encode("version", manifest.version);
}

}  // namespace mirn
