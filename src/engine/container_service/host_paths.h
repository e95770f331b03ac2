// Where the folders and files of a container's volumes lie on the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/container_config.h"

namespace mirn {

// A host path as a folder the engine trusts and the parts below it, which
// containers may change. An absolute host path is the template's own choice
// and trusted whole; a relative one lies below the instance's data folder.
struct HostPlace {
  std::filesystem::path anchor;
  std::vector<std::string> parts;

  std::filesystem::path path() const;
  // The place `rest` (a relative path) names below this one; absent when
  // ".." leaves it.
  std::optional<HostPlace> below(std::string_view rest) const;
};

// The place of a volume's or seed folder's host path; absent when ".."
// leaves the data folder.
std::optional<HostPlace> hostPlace(const std::string& hostPath, const std::filesystem::path& dataFolder);

// The volume behind a path inside a container and the rest of the path below
// its target (empty when the path is the target itself).
struct VolumePlace {
  const VolumeMount* volume;
  std::string below;
};

// The volume with the longest target that covers `containerPath`; of equal
// targets the first listed. Absent when no volume covers it.
std::optional<VolumePlace> coveringVolume(const std::string& containerPath, const std::vector<VolumeMount>& mounts);

}  // namespace mirn
