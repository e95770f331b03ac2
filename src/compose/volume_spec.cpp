#include "compose/volume_spec.h"

#include "compose/split_text.h"

namespace mirn {

namespace {

constexpr std::size_t kVolumeCuts = 2;

}  // namespace

std::string VolumeSpec::hostPath() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  return parts.empty() ? rawValue_ : std::string(parts[0]);
}

std::string VolumeSpec::containerPath() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  return parts.size() < 2 ? std::string() : std::string(parts[1]);
}

bool VolumeSpec::readOnly() const {
  const auto parts = splitDroppingEmpty(rawValue_, ':', kVolumeCuts);
  return parts.size() >= 3 && parts[2] == "ro";
}

}  // namespace mirn
