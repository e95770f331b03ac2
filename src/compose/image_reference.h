// An image reference as a compose service writes it ("web:1.25"), kept as
// written; its parts are worked out on every read and never fail.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/coding.h"

namespace mirn {

// The registry an image name without a registry host refers to.
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";

class ImageReference {
 public:
  explicit ImageReference(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  const std::string& rawValue() const { return rawValue_; }

  // The text before the last ":", unless the text after it holds a "/" (then
  // the colon is a registry port and the name is the whole text).
  std::string name() const;
  // The text after that ":", possibly empty; "latest" when there is none.
  std::string tag() const;
  // The name with its registry: unchanged when its first "/" component holds
  // a "." or ":"; else the registry domain in front ("library/" too when the
  // name has no "/").
  std::string canonicalName() const { return canonicalName(kDefaultRegistryDomain); }
  std::string canonicalName(std::string_view registryDomain) const;
  // canonicalName ":" tag.
  std::string canonicalReference() const;

  friend bool operator==(const ImageReference&, const ImageReference&) = default;

 private:
  std::string rawValue_;
};

template <>
struct Coding<ImageReference> {
  static ImageReference decode(const Decoder& d) { return ImageReference(d.decodeText()); }
  static void encode(Encoder& e, const ImageReference& v) { e.encodeText(v.rawValue()); }
};

}  // namespace mirn

template <>
struct std::hash<mirn::ImageReference> {
  std::size_t operator()(const mirn::ImageReference& v) const noexcept { return std::hash<std::string>{}(v.rawValue()); }
};
