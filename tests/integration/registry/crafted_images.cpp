/*
 * Builds gzip layers in memory and pushes them with one RegistryUploader as repositories for tests
 * to pull. Entry lists go through writeTar into a blob, and the blob goes to pushImage with a
 * platform and a manifest type. The index repositories push their platform images first, then an
 * index made from the descriptors that those pushes return.
 */
#include "registry/crafted_images.h"

#include "registry/tar_writer.h"
#include "registry/uploader.h"

namespace mirn::testing {

namespace {

const std::string kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
const std::string kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";

LayerBlob gzipLayer(const std::vector<TarEntry>& entries, const std::string& mediaType = kGzipLayer) {
  return LayerBlob{writeTar(entries, TarCompression::gzip), mediaType};
}

// Bytes that gzip cannot shrink much, so a cut lands inside the file's data.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // A xorshift generator with a fixed start, so every call gives the same bytes. The state must
  // not start at zero, since shifts and xors would keep it there.
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace

runtime::Platform otherPlatform() {
  const auto host = runtime::Platform::host();
  // An s390x host gets ppc64le and any other host gets s390x, so the architecture differs from the
  // host's in both cases.
  return runtime::Platform{"linux", host.architecture == "s390x" ? "ppc64le" : "s390x"};
}

void pushCraftedImages(const std::string& host, const std::string& escapeToken) {
  RegistryUploader uploader(host);
  const auto hostPlatform = runtime::Platform::host();
  const auto oci = std::string(runtime::media_types::ociManifest);

  auto whole = gzipLayer({file("big.bin", noise(512 * 1024))});
  // The compressed bytes are cut, not the tar, so the gzip stream itself ends early. Noise hardly
  // shrinks, so half the blob still holds roughly 256 KiB of the 512 KiB file.
  whole.bytes.resize(whole.bytes.size() / 2);
  uploader.pushImage("truncated", "latest", {whole}, hostPlatform, oci);

  // Each link stands before the file whose path runs through it, so an unpacker working in order
  // meets the link first. The last name enters "inside", returns to the root with the first "..",
  // and leaves it with the second.
  uploader.pushImage("escape", "latest",
                     {gzipLayer({file("../../escape-dotdot-" + escapeToken, "dotdot\n"),
                                 file("/escape-absolute-" + escapeToken, "absolute\n"),
                                 symlink("rootlink", "/"), file("rootlink/escape-rootlink-" + escapeToken, "rootlink\n"),
                                 symlink("uplink", "../../../.."), file("uplink/escape-uplink-" + escapeToken, "uplink\n"),
                                 folder("inside"), file("inside/../../escape-nested-" + escapeToken, "nested\n")})},
                     hostPlatform, oci);

  auto device = TarEntry{};
  device.path = "dev/null-copy";
  device.kind = TarEntry::Kind::characterDevice;
  device.mode = 0666;
  device.deviceMajor = 1;
  device.deviceMinor = 3;
  // Mode, owner and group all differ from TarEntry's defaults of 0644, 0 and 0, so a reader that
  // drops them can be told apart.
  auto owned = file("data/file.txt", "linked content\n", 0751);
  owned.uid = 123;
  owned.gid = 456;
  owned.xattrs = {{"user.mirn", "value"}};
  auto hardlink = TarEntry{};
  hardlink.path = "bin/hard";
  hardlink.kind = TarEntry::Kind::hardlink;
  // A hard link's target is named from the archive's root and must come earlier in the layer,
  // whereas bin/link's target is relative to bin.
  hardlink.linkTarget = "data/file.txt";
  uploader.pushImage("special", "latest",
                     {gzipLayer({folder("dev"), device, folder("data"), owned, folder("bin"), hardlink,
                                 symlink("bin/link", "../data/file.txt")})},
                     hostPlatform, oci);

  const auto platformImage = [&](const std::string& repository, const runtime::Platform& platform, const std::string& text,
                                 const std::string& manifestType, const std::string& layerType) {
    auto descriptor = uploader.pushImage(repository, "", {gzipLayer({file("platform.txt", text)}, layerType)}, platform,
                                         manifestType);
    descriptor.platform = platform;
    return descriptor;
  };
  const auto index = std::string(runtime::media_types::ociIndex);
  // The other platform comes first, so a client that simply takes the first entry reads "other"
  // instead of "host".
  uploader.pushIndex("multi-arch", "latest",
                     {platformImage("multi-arch", otherPlatform(), "other\n", oci, kGzipLayer),
                      platformImage("multi-arch", hostPlatform, "host\n", oci, kGzipLayer)},
                     index);
  uploader.pushIndex("other-only", "latest", {platformImage("other-only", otherPlatform(), "other\n", oci, kGzipLayer)},
                     index);
  const auto docker = std::string(runtime::media_types::dockerManifest);
  uploader.pushIndex("docker-list", "latest",
                     {platformImage("docker-list", otherPlatform(), "other\n", docker, kDockerLayer),
                      platformImage("docker-list", hostPlatform, "host\n", docker, kDockerLayer)},
                     std::string(runtime::media_types::dockerManifestList));
  uploader.pushImage("tampered", "latest", {gzipLayer({file("tampered.txt", noise(4096))})}, hostPlatform, oci);
}

}  // namespace mirn::testing
