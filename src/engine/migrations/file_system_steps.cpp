#include "engine/migrations/file_system_steps.h"

namespace mirn::migration_steps {

std::vector<std::filesystem::path> visibleEntries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with('.')) entries.push_back(entry.path());
  }
  return entries;
}

void move(const std::filesystem::path& from, const std::filesystem::path& to) { std::filesystem::rename(from, to); }

}  // namespace mirn::migration_steps
