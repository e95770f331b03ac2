#include "engine/migrations/m001_relocate_volume_data.h"

#include <array>
#include <exception>

#include "engine/migrations/file_system_steps.h"
#include "platform/tree_removal.h"

namespace mirn {
namespace {

using namespace migration_steps;

// Names that are never volumes: the instance's own files and the data folder.
bool isReservedName(const std::string& name) {
  static constexpr std::array<std::string_view, 5> reserved = {
      "config.yaml", "env.history.json", "containers", "data", M001RelocateVolumeDataMigration::kTemporaryName};
  for (const std::string_view candidate : reserved) {
    if (name == candidate) return true;
  }
  return false;
}

// The folders of an instance folder that are old volumes, in listing order.
std::vector<std::filesystem::path> volumesIn(const std::filesystem::path& instanceFolder) {
  std::vector<std::filesystem::path> volumes;
  for (const auto& entry : migration_steps::visibleEntries(instanceFolder)) {
    if (isFolder(entry) && !isReservedName(entry.filename().string())) volumes.push_back(entry);
  }
  return volumes;
}

// Whether an existing `data` folder is an old volume named "data" rather than
// the current data folder: the current one holds only volume folders.
bool holdsPlainFile(const std::filesystem::path& data) {
  try {
    for (const auto& entry : migration_steps::visibleEntries(data)) {
      if (somethingAt(entry) && !isFolder(entry)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

MigrationOutcome M001RelocateVolumeDataMigration::migrate(const std::filesystem::path&, const std::filesystem::path&,
                                                          const std::filesystem::path& appsDirectory) const {
  if (!somethingAt(appsDirectory)) {
    logger_.info("No apps directory exists, nothing to migrate");
    return MigrationOutcome::complete;
  }
  std::vector<std::filesystem::path> instanceFolders;
  try {
    for (const auto& entry : migration_steps::visibleEntries(appsDirectory)) {
      if (isFolder(entry)) instanceFolders.push_back(entry);
    }
  } catch (const std::exception& failure) {
    logger_.error(std::string("Failed to list apps directory: ") + failure.what());
    return MigrationOutcome::workLeft;
  }
  if (instanceFolders.empty()) {
    logger_.info("No instance data directories found, nothing to migrate");
    return MigrationOutcome::complete;
  }
  logger_.info("Checking " + std::to_string(instanceFolders.size()) + " instance data directory(ies) for migration");
  MigrationOutcome outcome = MigrationOutcome::complete;
  for (const auto& folder : instanceFolders) {
    try {
      if (!migrateInstance(folder)) outcome = MigrationOutcome::workLeft;
    } catch (const std::exception& failure) {
      logger_.error("Failed to migrate " + folder.filename().string() + ": " + failure.what());
      outcome = MigrationOutcome::workLeft;
    }
  }
  return outcome;
}

bool M001RelocateVolumeDataMigration::migrateInstance(const std::filesystem::path& instanceFolder) const {
  const std::string name = instanceFolder.filename().string();
  const std::filesystem::path data = instanceFolder / "data";
  const std::filesystem::path temporary = instanceFolder / kTemporaryName;

  if (somethingAt(temporary)) {
    logger_.info("[" + name + "] Found leftover temp directory, resuming migration");
    return complete(instanceFolder);
  }
  // Older engines kept no instance file: a folder that holds one is in the
  // current layout, whose `data/` may hold a plain file and beside which a
  // folder is the user's. Such folders are met when a run that left work
  // runs again, on a root the engine has used since.
  if (somethingAt(instanceFolder / "mirn-compose.yml")) {
    logger_.debug("[" + name + "] Holds an instance file, nothing to migrate");
    return true;
  }
  const std::vector<std::filesystem::path> volumes = volumesIn(instanceFolder);
  const bool collision = somethingAt(data) && (!volumes.empty() || holdsPlainFile(data));
  if (volumes.empty() && !collision) {
    logger_.debug("[" + name + "] No volume directories to migrate");
    return true;
  }
  if (collision) {
    logger_.info("[" + name + "] Migrating " + std::to_string(volumes.size() + 1) +
                 " volume directory(ies) (including data/ collision)");
    move(data, temporary);
    logger_.info("[" + name + "] Temporarily renamed old data/ volume for collision handling");
    return complete(instanceFolder);
  }
  logger_.info("[" + name + "] Migrating " + std::to_string(volumes.size()) + " volume directory(ies)");
  std::filesystem::create_directories(data);
  moveVolumes(instanceFolder, volumes, true);
  return true;
}

bool M001RelocateVolumeDataMigration::complete(const std::filesystem::path& instanceFolder) const {
  const std::string name = instanceFolder.filename().string();
  const std::filesystem::path data = instanceFolder / "data";
  const std::filesystem::path temporary = instanceFolder / kTemporaryName;

  if (!somethingAt(data)) std::filesystem::create_directories(data);
  bool done = true;
  if (somethingAt(data / "data")) {
    // What cannot go (a mount point, say) stays and is named; the
    // migration goes on.
    try {
      removeTreeAt(temporary);
      logger_.info("[" + name + "] data/data/ already exists, cleaned up temp dir");
    } catch (const std::exception& error) {
      logger_.error("[" + name + "] data/data/ already exists, and the temp dir stays: " + error.what());
      done = false;
    }
  } else {
    move(temporary, data / "data");
    logger_.info("[" + name + "] Moved temp data/ → data/data/");
  }
  moveVolumes(instanceFolder, volumesIn(instanceFolder), false);
  return done;
}

void M001RelocateVolumeDataMigration::moveVolumes(const std::filesystem::path& instanceFolder,
                                                  const std::vector<std::filesystem::path>& volumes,
                                                  bool logSkips) const {
  const std::string name = instanceFolder.filename().string();
  for (const auto& volume : volumes) {
    const std::string volumeName = volume.filename().string();
    const std::filesystem::path target = instanceFolder / "data" / volumeName;
    if (somethingAt(target)) {
      if (logSkips) logger_.info("[" + name + "] " + volumeName + " already at new location, skipping");
      continue;
    }
    move(volume, target);
    logger_.info("[" + name + "] Moved " + volumeName + " → data/" + volumeName);
  }
}

}  // namespace mirn
