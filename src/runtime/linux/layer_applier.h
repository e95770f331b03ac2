// Applies image layers, in order, to a root folder: tar archives (plain,
// gzip or zstd, as their media type says) with OCI whiteouts, numeric owners,
// modes, times, extended attributes, hard links and device nodes. Nothing a
// layer names reaches outside the root.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/linux/rooted_directory.h"

namespace mirn::runtime {

// Whether `mediaType` names a tar layer this applier reads.
bool isLayerMediaType(std::string_view mediaType);

class LayerApplier {
 public:
  explicit LayerApplier(const std::filesystem::path& root);

  // Fails with unsupported for a media type that is no tar layer, and with
  // internal for an archive that is damaged or cut short.
  void apply(const std::filesystem::path& layerFile, std::string_view mediaType);

 private:
  RootedDirectory root_;
};

}  // namespace mirn::runtime
