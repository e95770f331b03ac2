#include "engine/migrations/m003_migrate_image_store.h"

#include <array>
#include <string>
#include <vector>

#include "engine/migrations/file_system_steps.h"

namespace mirn {

using namespace migration_steps;

MigrationOutcome M003MigrateImageStoreToSubdirectory::migrate(const std::filesystem::path& dataPath,
                                                              const std::filesystem::path&,
                                                              const std::filesystem::path&) const {
  // In this order: the index first, the content it names after it.
  static constexpr std::array<std::string_view, 4> entries = {"state.json", "content", "initfs.ext4", "containers"};
  const std::filesystem::path images = dataPath / "images";

  std::vector<std::string> present;
  for (const std::string_view entry : entries) {
    if (somethingAt(dataPath / entry)) present.emplace_back(entry);
  }
  if (present.empty()) {
    logger_.info("No image store files at prefix root, nothing to migrate");
    return MigrationOutcome::complete;
  }
  std::filesystem::create_directories(images);
  for (const std::string& entry : present) {
    if (somethingAt(images / entry)) {
      logger_.info(entry + " already exists at images/, skipping");
      continue;
    }
    move(dataPath / entry, images / entry);
    logger_.info("Moved " + entry + " → images/" + entry);
  }
  return MigrationOutcome::complete;
}

}  // namespace mirn
