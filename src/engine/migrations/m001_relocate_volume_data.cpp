#include "engine/migrations/m001_relocate_volume_data.h"

#include <sys/stat.h>

#include <array>
#include <exception>
#include <optional>

#include "engine/migrations/file_system_steps.h"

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
// A link where a volume may be fails naming it: moved into `data/`, it
// would be taken for the volume.
std::vector<std::string> volumesIn(const OwnFolder& instanceFolder) {
  std::vector<std::string> volumes;
  for (std::string& name : visibleNames(instanceFolder)) {
    if (isReservedName(name)) continue;
    refuseLink(instanceFolder, name);
    if (isFolderItself(instanceFolder, name)) volumes.push_back(std::move(name));
  }
  return volumes;
}

// Whether an existing `data` folder is an old volume named "data" rather than
// the current data folder: the current one holds only volume folders.
bool holdsPlainFile(const OwnFolder& instanceFolder) {
  try {
    const std::optional<OwnFolder> data = instanceFolder.folderIfPresent("data");
    if (!data) return false;
    for (const std::string& name : visibleNames(*data)) {
      if (!isFolderItself(*data, name)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

MigrationOutcome M001RelocateVolumeDataMigration::migrate(const OwnFolder& root) const {
  std::optional<OwnFolder> apps;
  std::vector<std::string> instanceNames;
  try {
    apps = root.folderIfPresent("apps");
    if (!apps) {
      logger_.info("No apps directory exists, nothing to migrate");
      return MigrationOutcome::complete;
    }
    for (std::string& name : visibleNames(*apps)) {
      // A link is taken too: opening it fails the migration naming it.
      const std::optional<struct stat> status = apps->status(name);
      if (status && (S_ISDIR(status->st_mode) || S_ISLNK(status->st_mode))) instanceNames.push_back(std::move(name));
    }
  } catch (const std::exception& failure) {
    if (isLinkInTheWay(failure)) throw;
    logger_.error(std::string("Failed to list apps directory: ") + failure.what());
    return MigrationOutcome::workLeft;
  }
  if (instanceNames.empty()) {
    logger_.info("No instance data directories found, nothing to migrate");
    return MigrationOutcome::complete;
  }
  logger_.info("Checking " + std::to_string(instanceNames.size()) + " instance data directory(ies) for migration");
  MigrationOutcome outcome = MigrationOutcome::complete;
  for (const std::string& name : instanceNames) {
    try {
      if (!migrateInstance(apps->folder(name, false))) outcome = MigrationOutcome::workLeft;
    } catch (const std::exception& failure) {
      if (isLinkInTheWay(failure)) throw;
      logger_.error("Failed to migrate " + name + ": " + failure.what());
      outcome = MigrationOutcome::workLeft;
    }
  }
  return outcome;
}

bool M001RelocateVolumeDataMigration::migrateInstance(const OwnFolder& instanceFolder) const {
  const std::string name = instanceFolder.path().filename().string();
  refuseLink(instanceFolder, kTemporaryName);
  if (instanceFolder.status(kTemporaryName)) {
    logger_.info("[" + name + "] Found leftover temp directory, resuming migration");
    return complete(instanceFolder);
  }
  // Older engines kept no instance file: a folder that holds one is in the
  // current layout, whose `data/` may hold a plain file and beside which a
  // folder is the user's. Such folders are met when a run that left work
  // runs again, on a root the engine has used since.
  if (instanceFolder.status("mirn-compose.yml")) {
    logger_.debug("[" + name + "] Holds an instance file, nothing to migrate");
    return true;
  }
  refuseLink(instanceFolder, "data");
  const std::vector<std::string> volumes = volumesIn(instanceFolder);
  const bool collision = instanceFolder.status("data") && (!volumes.empty() || holdsPlainFile(instanceFolder));
  if (volumes.empty() && !collision) {
    logger_.debug("[" + name + "] No volume directories to migrate");
    return true;
  }
  if (collision) {
    logger_.info("[" + name + "] Migrating " + std::to_string(volumes.size() + 1) +
                 " volume directory(ies) (including data/ collision)");
    instanceFolder.rename("data", std::string(kTemporaryName));
    logger_.info("[" + name + "] Temporarily renamed old data/ volume for collision handling");
    return complete(instanceFolder);
  }
  logger_.info("[" + name + "] Migrating " + std::to_string(volumes.size()) + " volume directory(ies)");
  instanceFolder.folder("data", true);
  moveVolumes(instanceFolder, volumes, true);
  return true;
}

bool M001RelocateVolumeDataMigration::complete(const OwnFolder& instanceFolder) const {
  const std::string name = instanceFolder.path().filename().string();
  const OwnFolder data = instanceFolder.folder("data", true);
  bool done = true;
  if (data.status("data")) {
    // What cannot go (a mount point, say) stays and is named; the
    // migration goes on.
    try {
      instanceFolder.removeTree(kTemporaryName);
      logger_.info("[" + name + "] data/data/ already exists, cleaned up temp dir");
    } catch (const std::exception& error) {
      logger_.error("[" + name + "] data/data/ already exists, and the temp dir stays: " + error.what());
      done = false;
    }
  } else {
    instanceFolder.rename(kTemporaryName, "data/data");
    logger_.info("[" + name + "] Moved temp data/ → data/data/");
  }
  moveVolumes(instanceFolder, volumesIn(instanceFolder), false);
  return done;
}

void M001RelocateVolumeDataMigration::moveVolumes(const OwnFolder& instanceFolder,
                                                  const std::vector<std::string>& volumes, bool logSkips) const {
  const std::string name = instanceFolder.path().filename().string();
  for (const std::string& volume : volumes) {
    const std::string target = "data/" + volume;
    if (instanceFolder.status(target)) {
      if (logSkips) logger_.info("[" + name + "] " + volume + " already at new location, skipping");
      continue;
    }
    instanceFolder.rename(volume, target);
    logger_.info("[" + name + "] Moved " + volume + " → data/" + volume);
  }
}

}  // namespace mirn
