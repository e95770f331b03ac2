#include "logic/conversions/catalog_conversions.h"

#include "models/url_text.h"
#include "platform/raw_enum.h"

namespace mirn {

AppManifest fromProto(const wire::catalog_v1::CatalogManifest& message) {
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
    if (auto converted = fromProto(link)) manifest.links.push_back(std::move(*converted));
  }
  if (message.has_web_port()) manifest.webPort = message.web_port();
  if (message.has_web_scheme()) manifest.webScheme = message.web_scheme();
  if (message.has_web_path()) manifest.webPath = message.web_path();
  return manifest;
}

std::optional<AppLink> fromProto(const wire::catalog_v1::CatalogLink& message) {
  if (!isAcceptableUrlText(message.url())) return std::nullopt;
  return AppLink{
      .url = message.url(),
      .type = fromRawValue<LinkType>(message.type()).value_or(LinkType::website),
      .label = std::nullopt,
  };
}

}  // namespace mirn
