/*
 * Builds a two-layer BusyBox image with umoci and pushes it three times with skopeo, in different
 * formats. The first layer comes from repacking an edited bundle; the second is a tar written
 * entry by entry and added raw, so its markers and their order reach the image as listed. Each
 * tool runs through runChecked, so the first failure throws and ends the sequence.
 */
#include "registry/tool_images.h"

#include <fstream>

#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/oci_types.h"

namespace mirn::testing {

namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

void pushToolImages(const std::string& host) {
  const auto work = makeTemporaryFolder("mirn-tool-images");
  const BusyboxBundle multi = startBusyboxBundle(work, "multi", {"sh"});
  const std::string& image = multi.image;
  const auto& bundle = multi.bundle;
  const auto rootfs = multi.rootfs();
  writeText(rootfs / "etc" / "removed.txt", "removed by the upper layer\n");
  writeText(rootfs / "etc" / "keep.txt", "kept\n");
  writeText(rootfs / "opaque" / "lower.txt", "hidden by the opaque marker\n");
  writeText(rootfs / "opaque" / "sub" / "lower2.txt", "hidden too\n");
  writeText(rootfs / "data" / "owned.txt", "owned by 1000:1000\n");
  std::filesystem::permissions(rootfs / "data" / "owned.txt", std::filesystem::perms(0640));
  // Giving a file to another owner normally needs root; without it the whole function throws here.
  runChecked({"chown", "1000:1000", (rootfs / "data" / "owned.txt").string()});
  // Repacking records the tree as it is now, so edits to the rootfs belong above this line.
  runChecked({"umoci", "repack", "--image", image, bundle.string()});

  // The marker comes after an entry of its own layer in the same folder: that
  // entry stays.
  const auto upper = work / "upper.tar";
  // The temporary stream closes at the end of the statement, so umoci finds a complete archive.
  std::ofstream(upper, std::ios::binary) << writeTar(
      {file("etc/.wh.removed.txt", ""), file("opaque/own-before.txt", "written before the marker\n"),
       file("opaque/.wh..wh..opq", ""), file("opaque/own-after.txt", "written after the marker\n"),
       folder("added"), file("added/new.txt", "added\n")},
      TarCompression::none);
  runChecked({"umoci", "raw", "add-layer", "--image", image, upper.string()});
  runChecked({"umoci", "config", "--image", image, "--os", "linux", "--architecture",
              runtime::Platform::host().architecture, "--config.cmd", "/bin/sh"});

  // `image` is already `<layout>:multi`, which makes this `oci:<layout>:multi`.
  const auto source = "oci:" + image;
  const auto target = "docker://" + host + "/";
  // The test registry speaks plain HTTP, which skopeo accepts only with TLS verification off.
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", source, target + "multi:latest"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "--format", "v2s2", source,
              target + "multi-v2s2:latest"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "--dest-compress-format",
              "zstd", source, target + "multi-zstd:latest"});
  std::filesystem::remove_all(work);
}

}  // namespace mirn::testing
