/*
 * Splits a stored reference into name and tag on demand and expands short names with a registry.
 * Both parts rely on the same separator search, so they agree on where the name ends.
 */
#include "compose/image_reference.h"

#include <optional>

namespace mirn {

namespace {

// The position of the ":" that separates the tag, if there is one.
std::optional<std::size_t> tagSeparator(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A slash after the last colon marks a port: "host:5000/web" has no tag, while
  // "host:5000/web:1.2" splits at the second colon.
  if (text.find('/', colon + 1) != std::string_view::npos) return std::nullopt;
  return colon;
}

}  // namespace

std::string ImageReference::name() const {
  const auto colon = tagSeparator(rawValue_);
  return colon ? rawValue_.substr(0, *colon) : rawValue_;
}

std::string ImageReference::tag() const {
  const auto colon = tagSeparator(rawValue_);
  return colon ? rawValue_.substr(*colon + 1) : "latest";
}

std::string ImageReference::canonicalName(std::string_view registryDomain) const {
  const std::string imageName = name();
  const std::size_t slash = imageName.find('/');
  // With "docker.io", "web" becomes "docker.io/library/web", while "team/web" falls through to
  // "docker.io/team/web".
  if (slash == std::string::npos) return std::string(registryDomain) + "/library/" + imageName;
  const std::string_view firstComponent = std::string_view(imageName).substr(0, slash);
  if (firstComponent.find_first_of(".:") != std::string_view::npos) return imageName;
  return std::string(registryDomain) + "/" + imageName;
}

std::string ImageReference::canonicalReference() const { return canonicalName() + ":" + tag(); }

}  // namespace mirn
