#include "engine/migrations/m002_migrate_to_mirn_compose_yml.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "compose/override_document.h"
#include "engine/migrations/file_system_steps.h"
#include "engine/migrations/legacy_instance_record.h"
#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/json_coding.h"
#include "platform/path_component.h"
#include "platform/yaml/parse.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {
namespace {

using namespace migration_steps;

using engine_files::createPrivateFolders;
using engine_files::normalised;

constexpr mode_t kMigratedFileMode = 0600;
// A legacy record or settings file of one instance.
constexpr std::size_t kMaxLegacyFileBytes = 4 * 1024 * 1024;

// Where the instance file goes. A data path into the old root folder `data`
// (moved to `apps` by now) leads to the folder of the same name in `apps`.
// A folder that is not directly in `apps` is never found by the engine, so
// the file then goes to the engine's own folder for the instance.
std::filesystem::path instanceFolderFor(const AppInstance& instance, const std::filesystem::path& appsDirectory,
                                        const Logger& logger) {
  std::filesystem::path folder = instance.dataPath;
  if (instance.dataPath.find("/data/") != std::string::npos && !somethingAt(folder)) {
    folder = appsDirectory / normalised(folder).filename();
  }
  const std::filesystem::path normalisedFolder = normalised(folder);
  if (normalisedFolder.parent_path() == normalised(appsDirectory) &&
      isSinglePathComponent(normalisedFolder.filename().string())) {
    return folder;
  }
  if (!isSinglePathComponent(instance.templateId) || !isSinglePathComponent(instance.id)) {
    throw std::runtime_error("template id \"" + instance.templateId + "\" and instance id \"" + instance.id +
                             "\" cannot name a folder in apps/");
  }
  const std::filesystem::path engineFolder = appsDirectory / (instance.templateId + "-" + instance.id);
  logger.info("Instance '" + instance.name + "' keeps its data at " + instance.dataPath + "; its instance file goes to " +
              engineFolder.string());
  return engineFolder;
}

// Whether `file` is an instance file of the instance `id`. Anything else
// there (nothing, a damaged file, another instance's) is replaced.
bool holdsInstance(const std::filesystem::path& file, const std::string& id) {
  if (!somethingAt(file)) return false;
  try {
    const std::optional<ComposeXMirn> xMirn =
        decodeOverrideDocument(readFileContents(file, kMaxLegacyFileBytes)).compose.xMirn();
    return xMirn && xMirn->instance && xMirn->instance->id == id;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

MigrationOutcome M002MigrateToMirnComposeYml::migrate(const std::filesystem::path& dataPath,
                                                      const std::filesystem::path& instancesDirectory,
                                                      const std::filesystem::path& appsDirectory) const {
  const std::filesystem::path oldRoot = dataPath / "data";
  if (somethingAt(oldRoot) && !somethingAt(appsDirectory)) {
    move(oldRoot, appsDirectory);
    logger_.info("Renamed data/ → apps/");
  }
  if (!somethingAt(instancesDirectory)) {
    logger_.info("No instances directory, nothing to migrate");
    return MigrationOutcome::complete;
  }
  std::vector<std::filesystem::path> records;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(instancesDirectory)) {
      if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
  } catch (const std::exception& failure) {
    logger_.error(std::string("Failed to list instances directory: ") + failure.what());
    return MigrationOutcome::workLeft;
  }
  if (records.empty()) {
    logger_.info("No instance JSON files found, nothing to migrate");
    return MigrationOutcome::complete;
  }
  logger_.info("Migrating " + std::to_string(records.size()) + " instance(s) to mirn-compose.yml...");
  MigrationOutcome outcome = MigrationOutcome::complete;
  for (const auto& record : records) {
    try {
      migrateRecord(record, appsDirectory);
    } catch (const NotRegularFileError&) {
      throw;  // never read: the migration fails, and runs again once it is gone
    } catch (const std::exception& failure) {
      logger_.error("Failed to migrate " + record.filename().string() + ": " + failure.what());
      outcome = MigrationOutcome::workLeft;
    }
  }
  return outcome;
}

void M002MigrateToMirnComposeYml::migrateRecord(const std::filesystem::path& record,
                                                const std::filesystem::path& appsDirectory) const {
  const auto legacy = decodeJson<LegacyPersistedInstance>(readFileContents(record, kMaxLegacyFileBytes), DateStrategy::iso8601);
  const AppInstance& instance = legacy.instance;
  logger_.info("Migrating instance '" + instance.name + "' (" + instance.id + ")");

  const std::filesystem::path folder = instanceFolderFor(instance, appsDirectory, logger_);
  const std::filesystem::path settingsFile = folder / "config.yaml";
  if (holdsInstance(folder / "mirn-compose.yml", instance.id)) {
    // An earlier run wrote it and then could not delete the old files; the
    // engine has served the instance from it since, and may have changed it.
    logger_.info("mirn-compose.yml for '" + instance.name + "' was written before, keeping it");
  } else {
    std::optional<yaml::Node> settings;
    if (somethingAt(settingsFile)) settings = yaml::parse(readFileContents(settingsFile, kMaxLegacyFileBytes));
    const yaml::Node* settingsMapping = settings && settings->isMapping() ? &*settings : nullptr;

    const MirnCompose document = legacyOverrideDocument(legacy, settingsMapping);
    createPrivateFolders(folder);
    writeFileAtomically(folder / "mirn-compose.yml", encodeYaml(document, DateStrategy::yamlTimestamp),
                        kMigratedFileMode);
    logger_.info("Wrote mirn-compose.yml for '" + instance.name + "'");
  }

  std::filesystem::remove(record);
  logger_.info("Deleted " + record.filename().string());
  if (somethingAt(settingsFile)) {
    std::filesystem::remove(settingsFile);
    logger_.info("Deleted config.yaml for '" + instance.name + "'");
  }
}

}  // namespace mirn
