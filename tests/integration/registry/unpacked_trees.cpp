/*
 * Lists a directory tree as a set of strings, and has umoci unpack raw layers into a tree that can
 * be listed the same way. The OCI layout for umoci is written by hand from the leaves up, layers,
 * config, manifest and then index, because each document names the digests of those below it.
 */
#include "registry/unpacked_trees.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/file_contents.h"
#include "platform/json_coding.h"
#include "runtime/linux/sha256.h"
#include "runtime/linux/subprocess.h"
#include "runtime/oci_types.h"

namespace mirn::testing {

namespace fs = std::filesystem;

// Produces entries such as "etc/", "bin/sh -> busybox" and "etc/keep.txt: kept". The set sorts
// them, so the order in which folders are visited has no effect on a comparison. Owners, modes and
// times are left out, and so is the root itself.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> entries;
  // Looked at without following a link: a link's target may loop.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const auto folder = folders.back();
    folders.pop_back();
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto path = entry.path().lexically_relative(root).string();
      struct stat status{};
      ::lstat(entry.path().c_str(), &status);
      if (S_ISLNK(status.st_mode)) {
        entries.insert(path + " -> " + fs::read_symlink(entry.path()).string());
      } else if (S_ISDIR(status.st_mode)) {
        entries.insert(path + "/");
        folders.push_back(entry.path());
      } else {
        // The link count covers the whole filesystem, so names outside `root` are counted too.
        const auto names = status.st_nlink > 1 ? " (" + std::to_string(status.st_nlink) + " names)" : std::string();
        entries.insert(path + ": " + readFileContents(entry.path()) + names);
      }
    }
  }
  return entries;
}

namespace {

// Writes `bytes` as a blob of the layout, and answers its descriptor.
Json writeBlob(const fs::path& layout, const std::string& mediaType, const std::string& bytes) {
  const auto digest = runtime::Sha256::of(bytes);
  // The digest starts with "sha256:", seven characters that are not part of the blob's file name.
  // The blobs folder must exist already.
  std::ofstream(layout / "blobs" / "sha256" / digest.substr(7), std::ios::binary) << bytes;
  return {{"mediaType", mediaType}, {"digest", digest}, {"size", bytes.size()}};
}

}  // namespace

std::optional<fs::path> umociUnpackLayers(const std::vector<std::string>& layers, const fs::path& work) {
  const auto layout = work / "layout";
  fs::create_directories(layout / "blobs" / "sha256");
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  auto layerDescriptors = Json::array();
  auto diffIds = Json::array();
  for (const auto& layer : layers) {
    layerDescriptors.push_back(writeBlob(layout, "application/vnd.oci.image.layer.v1.tar", layer));
    // A diff ID is the digest of the uncompressed tar; these layers are stored uncompressed, so it
    // equals the blob's digest. Both lists keep the order of `layers`, as they are matched by
    // position.
    diffIds.push_back(runtime::Sha256::of(layer));
  }
  const Json config = {{"architecture", runtime::Platform::host().architecture},
                       {"os", "linux"},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
  const Json manifest = {{"schemaVersion", 2},
                         {"mediaType", std::string(runtime::media_types::ociManifest)},
                         {"config", writeBlob(layout, std::string(runtime::media_types::ociConfig), config.dump())},
                         {"layers", layerDescriptors}};
  auto entry = writeBlob(layout, std::string(runtime::media_types::ociManifest), manifest.dump());
  // umoci looks an image up by this annotation, so its value has to match the ":image" in the
  // unpack command.
  entry["annotations"] = {{"org.opencontainers.image.ref.name", "image"}};
  const Json index = {{"schemaVersion", 2}, {"manifests", Json::array({entry})}};
  std::ofstream(layout / "index.json") << index.dump();

  const auto bundle = work / "bundle";
  const auto result = runtime::runProcess({"umoci", "unpack", "--image", layout.string() + ":image", bundle.string()});
  // A refusal by umoci is a result for the caller to compare, not an exception.
  if (result.exitCode != 0) return std::nullopt;
  return bundle / "rootfs";
}

}  // namespace mirn::testing
