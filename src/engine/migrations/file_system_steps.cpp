#include "engine/migrations/file_system_steps.h"

#include <system_error>

namespace mirn::migration_steps {

bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::vector<std::filesystem::path> visibleEntries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with('.')) entries.push_back(entry.path());
  }
  return entries;
}

void move(const std::filesystem::path& from, const std::filesystem::path& to) { std::filesystem::rename(from, to); }

}  // namespace mirn::migration_steps
