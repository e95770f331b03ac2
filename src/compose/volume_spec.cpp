#include "compose/volume_spec.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "compose/split_text.h"

namespace mirn {

namespace {

constexpr std::size_t kVolumeCuts = 2;

// One part starting with "/": compose's anonymous volume, which names only
// the path inside the container.
bool isAnonymousVolume(const std::vector<std::string_view>& parts) {
  return parts.size() == 1 && parts[0].starts_with('/');
}

}  // namespace

std::string VolumeSpec::hostPath() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  if (parts.empty()) return rawValue_;
  if (isAnonymousVolume(parts)) {
    // Normalised while still absolute, so ".." parts cannot climb out of
    // volumes/.
    std::string inside = std::filesystem::path(parts[0]).lexically_normal().relative_path().string();
    while (!inside.empty() && inside.back() == '/') inside.pop_back();
    return inside.empty() ? "volumes" : "volumes/" + inside;
  }
  return std::string(parts[0]);
}

std::string VolumeSpec::containerPath() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  if (isAnonymousVolume(parts)) return std::string(parts[0]);
  return parts.size() < 2 ? std::string() : std::string(parts[1]);
}

bool VolumeSpec::readOnly() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  if (parts.size() < 3) return false;
  for (const std::string_view option : splitDroppingEmpty(parts[2], ',')) {
    if (option == "ro") return true;
  }
  return false;
}

}  // namespace mirn
