#include "engine/container_service/container_service.h"

namespace mirn {
namespace {

std::string withoutOneTrailingSlash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::filesystem::path> ContainerService::hostURL(const std::string& containerPath,
                                                               const std::vector<VolumeMount>& mounts,
                                                               const std::filesystem::path& dataFolder) {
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
  std::string rest = path.substr(bestLength);
  if (rest.starts_with('/')) rest.erase(0, 1);
  const std::filesystem::path base =
      best->hostPath.starts_with('/') ? std::filesystem::path(best->hostPath) : dataFolder / best->hostPath;
  return rest.empty() ? base : base / rest;
}

}  // namespace mirn
