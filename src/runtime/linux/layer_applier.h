// Applies image layers, in order, to a root folder: tar archives (plain,
// gzip or zstd, as their media type says) with OCI whiteouts, numeric owners,
// modes, times, extended attributes, hard links and device nodes. Nothing a
// layer names reaches outside the root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "runtime/linux/rooted_directory.h"

namespace mirn::runtime {

// Whether `mediaType` names a tar layer this applier reads.
bool isLayerMediaType(std::string_view mediaType);

class LayerApplier {
 public:
  explicit LayerApplier(const std::filesystem::path& root);

  // Fails with unsupported for a media type that is no tar layer, and with
  // internal for an archive that is damaged or cut short, or with
  // kUnpackStopped once `stop` is requested (checked before every entry, and
  // at every link followed and folder made for one). Fails with
  // invalidArgument, before anything is made for it, for an entry whose path
  // or hard link target is longer than the kernel names, or that lands
  // through links at such a path.
  void apply(const std::filesystem::path& layerFile, std::string_view mediaType, std::stop_token stop = {});

  // The length of the longest path, from the root, "/" and all, of what the
  // applied layers made: entries where they landed, and every folder made for
  // their parents, their links' targets or opaque markers.
  std::size_t longestPath() const { return longestPath_; }

 private:
  RootedDirectory root_;
  std::size_t longestPath_ = 0;
};

}  // namespace mirn::runtime
