#include "platform/folder_listing.h"

#include <system_error>

namespace mirn {

std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<std::filesystem::path> visible;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (!path.filename().string().starts_with('.')) visible.push_back(path);
  }
  if (error) return std::nullopt;
  return visible;
}

}  // namespace mirn
