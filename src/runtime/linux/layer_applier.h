// Applies image layers, in order, to a root folder: tar archives (plain,
// gzip or zstd, as their media type says) with OCI whiteouts, numeric owners,
// modes, times, extended attributes, hard links and device nodes. Nothing a
// layer names reaches outside the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "platform/unique_fd.h"
#include "runtime/linux/rooted_directory.h"

namespace mirn::runtime {

// Whether `mediaType` names a tar layer this applier reads.
bool isLayerMediaType(std::string_view mediaType);

class LayerApplier {
 public:
  // How a layer's lookups of folders go: `reuse` starts each from where the
  // one before led, as long as nothing on the way changed; `freshEach`
  // walks each from the root, the same tree at more cost.
  enum class Lookups { reuse, freshEach };

  explicit LayerApplier(const std::filesystem::path& root, Lookups lookups = Lookups::reuse);
  // Over the root folder open as `root`.
  explicit LayerApplier(UniqueFd root, Lookups lookups = Lookups::reuse);

  // Fails with unsupported for a media type that is no tar layer, and with
  // internal for an archive that is damaged or cut short, or with
  // kUnpackStopped once `stop` is requested (checked before every entry, and
  // at every link followed and folder made for one). Fails with
  // invalidArgument, before anything is made for it, for an entry whose path
  // or hard link target is longer than the kernel names, or that lands
  // through links at such a path. Fails with invalidArgument, naming the
  // layer's file, once its lookups walked more path parts (links' texts
  // included) than a fixed multiple of the bytes read from it.
  void apply(const std::filesystem::path& layerFile, std::string_view mediaType, std::stop_token stop = {});
  // The same for the layer open as `layer` (read from where it is), named
  // `layerName` in errors.
  void apply(int layer, std::string_view layerName, std::string_view mediaType, std::stop_token stop = {});

  // The length of the longest path, from the root, "/" and all, of what the
  // applied layers made: entries where they landed, and every folder made for
  // their parents or their links' targets. A later layer may have removed
  // it: the tree holds no longer path.
  std::size_t longestPath() const { return longestPath_; }

  // The path parts the applied layers' lookups walked, links' texts
  // included.
  std::uint64_t partsWalked() const { return partsWalked_; }

  // The names the applied layers' opaque markers and whiteouts looked
  // through in the folders they cleared: the work their clearing did.
  std::uint64_t namesCleared() const { return namesCleared_; }

 private:
  RootedDirectory root_;
  Lookups lookups_;
  std::size_t longestPath_ = 0;
  std::uint64_t partsWalked_ = 0;
  std::uint64_t namesCleared_ = 0;
};

}  // namespace mirn::runtime
