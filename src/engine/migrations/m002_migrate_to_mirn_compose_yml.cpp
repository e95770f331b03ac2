#include "engine/migrations/m002_migrate_to_mirn_compose_yml.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "compose/override_document.h"
#include "engine/engine_files.h"
#include "engine/migrations/file_system_steps.h"
#include "engine/migrations/legacy_instance_record.h"
#include "platform/json_coding.h"
#include "platform/path_component.h"
#include "platform/yaml/parse.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {
namespace {

using namespace migration_steps;

using engine_files::normalised;
using engine_files::privateFolder;
using engine_files::somethingAt;

constexpr mode_t kMigratedFileMode = 0600;
// A legacy record or settings file of one instance.
constexpr std::size_t kMaxLegacyFileBytes = 4 * 1024 * 1024;

// Whether `parent` names `appsDirectory` (the resolved data root's `apps`):
// by its text, or through the links an older engine's path to the root went
// through (a home folder behind a link), as the root itself was resolved.
bool namesApps(const std::filesystem::path& parent, const std::filesystem::path& appsDirectory) {
  if (parent == appsDirectory) return true;
  std::error_code ignored;
  return std::filesystem::canonical(parent, ignored) == appsDirectory;
}

// The name in `apps/` of the folder where the instance file goes. A data
// path into the old root folder `data` (moved to `apps` by now) leads to the
// folder of the same name in `apps`. A folder that is not directly in `apps`
// is never found by the engine, so the file then goes to the engine's own
// folder for the instance.
std::string instanceFolderFor(const AppInstance& instance, const std::filesystem::path& appsDirectory,
                              const Logger& logger) {
  std::filesystem::path folder = instance.dataPath;
  if (instance.dataPath.find("/data/") != std::string::npos && !somethingAt(folder)) {
    folder = appsDirectory / normalised(folder).filename();
  }
  const std::filesystem::path normalisedFolder = normalised(folder);
  if (namesApps(normalisedFolder.parent_path(), appsDirectory) &&
      isSinglePathComponent(normalisedFolder.filename().string())) {
    return normalisedFolder.filename().string();
  }
  if (!isSinglePathComponent(instance.templateId) || !isSinglePathComponent(instance.id)) {
    throw std::runtime_error("template id \"" + instance.templateId + "\" and instance id \"" + instance.id +
                             "\" cannot name a folder in apps/");
  }
  const std::string engineFolder = instance.templateId + "-" + instance.id;
  logger.info("Instance '" + instance.name + "' keeps its data at " + instance.dataPath + "; its instance file goes to " +
              (appsDirectory / engineFolder).string());
  return engineFolder;
}

// Whether `folder` holds an instance file of the instance `id`. Anything
// else there (nothing, a damaged file, another instance's, a link) is
// replaced.
bool holdsInstance(const OwnFolder& folder, const std::string& id) {
  try {
    const std::optional<std::string> bytes = folder.readFileIfPresent("mirn-compose.yml", kMaxLegacyFileBytes);
    if (!bytes) return false;
    const std::optional<ComposeXMirn> xMirn = decodeOverrideDocument(*bytes).compose.xMirn();
    return xMirn && xMirn->instance && xMirn->instance->id == id;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

MigrationOutcome M002MigrateToMirnComposeYml::migrate(const OwnFolder& root) const {
  if (root.status("data") && !root.status("apps")) {
    // A link moved to `apps` would lead every instance file outside.
    refuseLink(root, "data");
    root.rename("data", "apps");
    logger_.info("Renamed data/ → apps/");
  }
  std::optional<OwnFolder> instances;
  std::vector<std::string> records;
  try {
    instances = root.folderIfPresent("instances");
    if (!instances) {
      logger_.info("No instances directory, nothing to migrate");
      return MigrationOutcome::complete;
    }
    for (std::string& name : instances->names().value_or(std::vector<std::string>{})) {
      if (std::filesystem::path(name).extension() == ".json") records.push_back(std::move(name));
    }
  } catch (const std::exception& failure) {
    if (isLinkInTheWay(failure)) throw;
    logger_.error(std::string("Failed to list instances directory: ") + failure.what());
    return MigrationOutcome::workLeft;
  }
  if (records.empty()) {
    logger_.info("No instance JSON files found, nothing to migrate");
    return MigrationOutcome::complete;
  }
  logger_.info("Migrating " + std::to_string(records.size()) + " instance(s) to mirn-compose.yml...");
  MigrationOutcome outcome = MigrationOutcome::complete;
  for (const std::string& record : records) {
    try {
      migrateRecord(root, *instances, record);
    } catch (const std::exception& failure) {
      // Never read or followed: the migration fails naming it, and runs
      // again once it is gone.
      if (isLinkInTheWay(failure)) throw;
      logger_.error("Failed to migrate " + record + ": " + failure.what());
      outcome = MigrationOutcome::workLeft;
    }
  }
  return outcome;
}

void M002MigrateToMirnComposeYml::migrateRecord(const OwnFolder& root, const OwnFolder& instances,
                                                const std::string& record) const {
  const auto legacy =
      decodeJson<LegacyPersistedInstance>(instances.readFile(record, kMaxLegacyFileBytes), DateStrategy::iso8601);
  const AppInstance& instance = legacy.instance;
  logger_.info("Migrating instance '" + instance.name + "' (" + instance.id + ")");

  const std::string folderName = instanceFolderFor(instance, root.pathOf("apps"), logger_);
  const OwnFolder folder = privateFolder(privateFolder(root, "apps"), folderName);
  if (holdsInstance(folder, instance.id)) {
    // An earlier run wrote it and then could not delete the old files; the
    // engine has served the instance from it since, and may have changed it.
    logger_.info("mirn-compose.yml for '" + instance.name + "' was written before, keeping it");
  } else {
    const std::optional<std::string> settingsBytes = folder.readFileIfPresent("config.yaml", kMaxLegacyFileBytes);
    std::optional<yaml::Node> settings;
    if (settingsBytes) settings = yaml::parse(*settingsBytes);
    const yaml::Node* settingsMapping = settings && settings->isMapping() ? &*settings : nullptr;

    const MirnCompose document = legacyOverrideDocument(legacy, settingsMapping);
    folder.writeFile("mirn-compose.yml", encodeYaml(document, DateStrategy::yamlTimestamp), kMigratedFileMode);
    logger_.info("Wrote mirn-compose.yml for '" + instance.name + "'");
  }

  instances.removeFile(record);
  logger_.info("Deleted " + record);
  if (folder.status("config.yaml")) {
    folder.removeFile("config.yaml");
    logger_.info("Deleted config.yaml for '" + instance.name + "'");
  }
}

}  // namespace mirn
