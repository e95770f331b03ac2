#include "engine/migrations/m003_migrate_image_store.h"

#include <array>
#include <string>
#include <vector>

namespace mirn {

MigrationOutcome M003MigrateImageStoreToSubdirectory::migrate(const OwnFolder& root) const {
  // In this order: the index first, the content it names after it.
  static constexpr std::array<std::string_view, 4> entries = {"state.json", "content", "initfs.ext4", "containers"};
  // Every entry is reached from the data root's descriptor: an entry that is
  // a link moves as the link it is, and a link in place of `images/` fails
  // the migration naming it, so nothing moves to where it leads.
  std::vector<std::string> present;
  for (const std::string_view entry : entries) {
    if (root.status(entry)) present.emplace_back(entry);
  }
  if (present.empty()) {
    logger_.info("No image store files at prefix root, nothing to migrate");
    return MigrationOutcome::complete;
  }
  const OwnFolder images = root.folder("images", true);
  for (const std::string& entry : present) {
    if (images.status(entry)) {
      logger_.info(entry + " already exists at images/, skipping");
      continue;
    }
    root.rename(entry, "images/" + entry);
    logger_.info("Moved " + entry + " → images/" + entry);
  }
  return MigrationOutcome::complete;
}

}  // namespace mirn
