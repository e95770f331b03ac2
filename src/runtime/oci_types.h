// OCI image values: platforms, content descriptors and the media types the
// runtime understands, with their JSON forms as registries write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding.h"

namespace mirn::runtime {

namespace media_types {
inline constexpr std::string_view ociIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view ociManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view dockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view dockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view ociConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view dockerConfig = "application/vnd.docker.container.image.v1+json";

bool isIndex(std::string_view mediaType);
bool isManifest(std::string_view mediaType);
}  // namespace media_types

struct Platform {
  std::string os;
  std::string architecture;
  std::optional<std::string> variant;
  std::optional<std::string> osVersion;
  std::vector<std::string> osFeatures;

  // linux/<this machine's architecture> in OCI names (x86_64 is amd64,
  // aarch64 is arm64).
  static Platform host();

  // "os/architecture[/variant]".
  std::string text() const;

  friend bool operator==(const Platform&, const Platform&) = default;
};

// Whether an image for `offered` runs where `wanted` is asked for: same OS and
// architecture, and the same variant when `wanted` names one.
bool platformMatches(const Platform& wanted, const Platform& offered);

struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::optional<Platform> platform;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

}  // namespace mirn::runtime

namespace mirn {

template <>
struct Coding<runtime::Platform> {
  static runtime::Platform decode(const Decoder& d);
  static void encode(Encoder& e, const runtime::Platform& platform);
};

template <>
struct Coding<runtime::Descriptor> {
  static runtime::Descriptor decode(const Decoder& d);
  static void encode(Encoder& e, const runtime::Descriptor& descriptor);
};

}  // namespace mirn

namespace mirn::runtime {

// A digest "sha256:<64 lower-case hex digits>" split in its two parts; any
// other text fails with invalidArgument, so a digest never escapes the folder
// it names a file in.
struct Digest {
  std::string algorithm;
  std::string hex;
};
Digest parseDigest(std::string_view digest);
// Where a content store keeps the blob of `digest`, below its folder:
// "blobs/<algorithm>/<hex>". Fails as parseDigest does.
std::string blobFileName(std::string_view digest);

}  // namespace mirn::runtime
