/*
 * Turns platforms, descriptors and digests from text or JSON into values and back. The host's
 * platform comes from uname, and platformMatches compares a wanted platform with an offered one,
 * filling in the variant that arm64 images omit. Digests pass through parseDigest before they
 * become part of a blob's path, so malformed text ends in an error and not in a file name.
 */
#include "runtime/oci_types.h"

#include <sys/utsname.h>

#include <algorithm>
#include <map>

#include "runtime/errors.h"

namespace mirn::runtime {

namespace media_types {
bool isIndex(std::string_view mediaType) { return mediaType == ociIndex || mediaType == dockerManifestList; }
bool isManifest(std::string_view mediaType) { return mediaType == ociManifest || mediaType == dockerManifest; }
}  // namespace media_types

Platform Platform::host() {
  static const std::map<std::string, std::string, std::less<>> ociNames = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}, {"i386", "386"}, {"ppc64le", "ppc64le"},
      {"s390x", "s390x"},  {"riscv64", "riscv64"}};
  utsname name{};
  ::uname(&name);
  const std::string machine = name.machine;
  // Compared by prefix because uname adds a suffix: "armv7l" gives linux/arm/v7.
  if (machine.starts_with("armv7")) return Platform{"linux", "arm", "v7"};
  if (machine.starts_with("armv6")) return Platform{"linux", "arm", "v6"};
  const auto found = ociNames.find(machine);
  // A machine missing from the table keeps its own name.
  return Platform{"linux", found == ociNames.end() ? machine : found->second};
}

std::string Platform::text() const {
  std::string result = os + "/" + architecture;
  if (variant && !variant->empty()) result += "/" + *variant;
  return result;
}

namespace {
// arm64 images usually leave out their only variant, v8.
std::string effectiveVariant(const Platform& platform) {
  // An empty variant counts as none, here as in text() and platformMatches.
  if (platform.variant && !platform.variant->empty()) return *platform.variant;
  return platform.architecture == "arm64" ? "v8" : "";
}
}  // namespace

bool platformMatches(const Platform& wanted, const Platform& offered) {
  if (wanted.os != offered.os || wanted.architecture != offered.architecture) return false;
  // A request for linux/arm accepts linux/arm/v7 as well as linux/arm/v6.
  if (!wanted.variant || wanted.variant->empty()) return true;
  // Wanted arm64/v8 matches an offered arm64 without variant, as both become "v8". Wanted arm/v7
  // does not match a bare arm: "v7" is compared with "".
  return effectiveVariant(wanted) == effectiveVariant(offered);
}

Digest parseDigest(std::string_view digest) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  constexpr std::string_view sha256 = "sha256:";
  if (digest.starts_with(sha256)) {
    const auto hex = digest.substr(sha256.size());
    // Upper-case hex is refused too, so one digest cannot name two different files.
    if (hex.size() == 64 && std::all_of(hex.begin(), hex.end(), isHex)) return Digest{"sha256", std::string(hex)};
  }
  throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid or unsupported digest: " + std::string(digest));
}

std::string blobFileName(std::string_view digest) {
  const auto parsed = parseDigest(digest);
  return "blobs/" + parsed.algorithm + "/" + parsed.hex;
}

}  // namespace mirn::runtime

namespace mirn {

runtime::Platform Coding<runtime::Platform>::decode(const Decoder& d) {
  runtime::Platform platform;
  platform.os = d.decode<std::string>("os");
  platform.architecture = d.decode<std::string>("architecture");
  platform.variant = d.decodeIfPresent<std::string>("variant");
  platform.osVersion = d.decodeIfPresent<std::string>("os.version");
  // A missing list and an empty one both decode to empty, and encode then leaves the key out.
  platform.osFeatures = d.decodeIfPresent<std::vector<std::string>>("os.features").value_or(std::vector<std::string>{});
  return platform;
}

void Coding<runtime::Platform>::encode(Encoder& e, const runtime::Platform& platform) {
  e.encode("architecture", platform.architecture);
  e.encode("os", platform.os);
  e.encodeIfPresent("variant", platform.variant);
  e.encodeIfPresent("os.version", platform.osVersion);
  if (!platform.osFeatures.empty()) e.encode("os.features", platform.osFeatures);
}

runtime::Descriptor Coding<runtime::Descriptor>::decode(const Decoder& d) {
  runtime::Descriptor descriptor;
  // A missing media type becomes "", which encode writes out, so such a descriptor gains the key
  // on its way back to JSON.
  descriptor.mediaType = d.decodeIfPresent<std::string>("mediaType").value_or("");
  descriptor.digest = d.decode<std::string>("digest");
  descriptor.size = d.decode<std::int64_t>("size");
  descriptor.platform = d.decodeIfPresent<runtime::Platform>("platform");
  return descriptor;
}

void Coding<runtime::Descriptor>::encode(Encoder& e, const runtime::Descriptor& descriptor) {
  e.encode("mediaType", descriptor.mediaType);
  e.encode("digest", descriptor.digest);
  e.encode("size", descriptor.size);
  e.encodeIfPresent("platform", descriptor.platform);
}

}  // namespace mirn
