/*
 * Copies app manifests and their links field by field between the model and the catalog messages,
 * with enums travelling as their raw text. Each manifest conversion hands its links to the link
 * conversion of the same direction. Writing takes the model's URLs as they are, while reading
 * checks them, so a manifest can come back with fewer links than it was sent with.
 */
#include "logic/conversions/catalog_conversions.h"

#include <cstdint>
#include <limits>

#include "models/url_text.h"
#include "platform/raw_enum.h"

namespace mirn {

wire::catalog_v1::CatalogManifest toProto(const AppManifest& manifest) {
  wire::catalog_v1::CatalogManifest message;
  message.set_id(manifest.id);
  message.set_name(manifest.name);
  message.set_tagline(manifest.tagline);
  message.set_description(manifest.description);
  message.set_icon(manifest.icon);
  message.set_category(std::string(rawValue(manifest.category)));
  for (const auto& tag : manifest.tags) message.add_tags(tag);
  for (const auto& feature : manifest.features) message.add_features(feature);
  for (const auto& screenshot : manifest.screenshots) message.add_screenshots(screenshot);
  // The range is checked before the cast, so 2147483648 leaves the field unset. The cast alone
  // would turn it into a negative port, and toProtoInt32 would clamp it to a port nobody
  // configured.
  if (manifest.webPort && *manifest.webPort >= std::numeric_limits<std::int32_t>::min() &&
      *manifest.webPort <= std::numeric_limits<std::int32_t>::max()) {
    message.set_web_port(static_cast<std::int32_t>(*manifest.webPort));
  }
  if (manifest.webScheme) message.set_web_scheme(*manifest.webScheme);
  if (manifest.webPath) message.set_web_path(*manifest.webPath);
  for (const auto& link : manifest.links) *message.add_links() = toProto(link);
  // The model's version travels as `latest_version`, and fromProto reads it back from there.
  message.set_latest_version(manifest.version);
  return message;
}

wire::catalog_v1::CatalogLink toProto(const AppLink& link) {
  wire::catalog_v1::CatalogLink message;
  message.set_url(link.url);
  message.set_type(std::string(rawValue(link.type)));
  return message;
}

AppManifest fromProto(const wire::catalog_v1::CatalogManifest& message) {
  // The optional web fields start as none and are filled below only when the message has them, so
  // an absent port does not read as port 0.
  AppManifest manifest{
      .id = message.id(),
      .name = message.name(),
      .tagline = message.tagline(),
      .description = message.description(),
      .icon = message.icon(),
      .category = fromRawValue<AppCategory>(message.category()).value_or(AppCategory::utilities),
      .tags = {message.tags().begin(), message.tags().end()},
      .features = {message.features().begin(), message.features().end()},
      .screenshots = {message.screenshots().begin(), message.screenshots().end()},
      .links = {},
      .webPort = std::nullopt,
      .webScheme = std::nullopt,
      .webPath = std::nullopt,
      .version = message.latest_version(),
  };
  for (const auto& link : message.links()) {
    // An empty result skips just this link, and the loop carries on with the next.
    if (auto converted = fromProto(link)) manifest.links.push_back(std::move(*converted));
  }
  if (message.has_web_port()) manifest.webPort = message.web_port();
  if (message.has_web_scheme()) manifest.webScheme = message.web_scheme();
  if (message.has_web_path()) manifest.webPath = message.web_path();
  return manifest;
}

std::optional<AppLink> fromProto(const wire::catalog_v1::CatalogLink& message) {
  // The URL decides alone whether a link survives; an unknown type falls back to a default below
  // instead of dropping the link.
  if (!isAcceptableUrlText(message.url())) return std::nullopt;
  return AppLink{
      .url = message.url(),
      .type = fromRawValue<LinkType>(message.type()).value_or(LinkType::website),
      .label = std::nullopt,
  };
}

}  // namespace mirn
