/*
 * Maps container paths to volumes and volume paths to places on the host. coveringVolume splits a
 * container path into its mount and a remainder, while hostPlace and HostPlace::below keep the
 * anchor apart from the parts under it until path() joins them.
 */
#include "engine/container_service/host_paths.h"

#include "platform/link_free_folders.h"

namespace mirn {
namespace {

// "/data/" and "/data" compare equal after this, and "/" becomes empty.
std::string withoutOneTrailingSlash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::filesystem::path HostPlace::path() const {
  std::filesystem::path joined = anchor;
  for (const std::string& part : parts) joined /= part;
  return joined;
}

std::optional<HostPlace> HostPlace::below(std::string_view rest) const {
  std::optional<std::vector<std::string>> more = partsBelow(rest);
  if (!more) return std::nullopt;
  // Works on a copy, so this place stays unchanged.
  HostPlace place = *this;
  place.parts.insert(place.parts.end(), more->begin(), more->end());
  return place;
}

std::optional<HostPlace> hostPlace(const std::string& hostPath, const std::filesystem::path& dataFolder) {
  if (hostPath.starts_with('/')) return HostPlace{std::filesystem::path(hostPath), {}};
  return HostPlace{dataFolder, {}}.below(hostPath);
}

std::optional<VolumePlace> coveringVolume(const std::string& containerPath, const std::vector<VolumeMount>& mounts) {
  const std::string path = withoutOneTrailingSlash(containerPath);
  const VolumeMount* best = nullptr;
  std::size_t bestLength = 0;
  for (const VolumeMount& mount : mounts) {
    const std::string target = withoutOneTrailingSlash(mount.containerPath);
    // A volume at "/" has the empty target and covers every absolute path.
    const bool covers = path == target || path.starts_with(target + "/");
    // The longest target wins; of equal ones the first listed.
    if (covers && (!best || target.size() > bestLength)) {
      best = &mount;
      bestLength = target.size();
    }
  }
  if (!best) return std::nullopt;
  // With target "/data", the path "/data/sub/a" leaves "/sub/a", then "sub/a" once the slash goes.
  std::string rest = path.substr(bestLength);
  if (rest.starts_with('/')) rest.erase(0, 1);
  // The result points into `mounts`, which must outlive it.
  return VolumePlace{best, std::move(rest)};
}

}  // namespace mirn
