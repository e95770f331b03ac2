/*
 * Reads the recorded migrations, runs the registered ones missing from that list one after
 * another, and rewrites the list after each one that completes. A single local MigrationState
 * grows along the loop, so every save holds the earlier records as well as the new one. An
 * exception from a migration or a save leaves the loop at once, with the records saved before it
 * still in the file.
 */
#include "engine/migrations/migration_runner.h"

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "engine/migrations/m001_relocate_volume_data.h"
#include "engine/migrations/m002_migrate_to_mirn_compose_yml.h"
#include "engine/migrations/m003_migrate_image_store.h"
#include "engine/migrations/migration_error.h"
#include "platform/file_contents.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace {

// A few records of an id and a date each.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

}  // namespace

const std::vector<std::shared_ptr<const Migration>>& MigrationRunner::registeredMigrations() {
  static const std::vector<std::shared_ptr<const Migration>> migrations = {
      std::make_shared<const M001RelocateVolumeDataMigration>(),
      std::make_shared<const M002MigrateToMirnComposeYml>(),
      std::make_shared<const M003MigrateImageStoreToSubdirectory>(),
  };
  return migrations;
}

MigrationRunner::MigrationRunner(std::vector<std::shared_ptr<const Migration>> migrations, StateWriter writeState)
    : migrations_(std::move(migrations)), writeState_(std::move(writeState)) {}

void MigrationRunner::writeStateAtomically(const OwnFolder& dataRoot, const std::string& name,
                                           std::string_view bytes) {
  dataRoot.writeFile(name, bytes);
}

asio::awaitable<void> MigrationRunner::run(OwnFolder dataRoot) const {
  // The lambda owns a copy of the root but only points at the runner, so the runner must stay
  // alive until the awaited work has ended.
  auto work = [this, dataRoot] { runNow(dataRoot); };
  co_await runBlocking(std::move(work));
}

void MigrationRunner::runNow(const OwnFolder& dataRoot) const {
  MigrationState state = loadState(dataRoot);
  std::set<std::string> recorded;
  for (const MigrationRecord& record : state.completedMigrations) recorded.insert(record.id);
  std::vector<std::shared_ptr<const Migration>> pending;
  for (const auto& migration : migrations_) {
    // Ids are compared as plain text, so changing a migration's id makes it run again on roots
    // that recorded the old one. With 0001 and 0003 recorded, only 0002 is pending, and its record
    // is then appended after 0003.
    if (!recorded.contains(std::string(migration->id()))) pending.push_back(migration);
  }
  if (pending.empty()) {
    logger_.debug("No pending migrations");
    return;
  }

  logger_.info("Running " + std::to_string(pending.size()) + " pending migration(s)...");
  for (const auto& migration : pending) {
    const std::string id(migration->id());
    logger_.info("Running migration: " + id);
    if (migration->migrate(dataRoot) == MigrationOutcome::workLeft) {
      // Recorded, it would never run again, and what it left would stay
      // behind for good. The engine starts all the same; the later
      // migrations do not depend on it.
      logger_.error("Migration " + id +
                    " left work undone (see above); it is not recorded and runs again at the next start");
      continue;
    }
    // Cut to whole seconds, the precision the state file keeps.
    state.completedMigrations.push_back(MigrationRecord{
        .id = id, .completedAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
    // Saving inside the loop means that when the third migration throws, the first two are already
    // recorded and are not repeated.
    saveState(state, dataRoot);
    logger_.info("Migration " + id + " completed successfully");
  }
}

MigrationState MigrationRunner::loadState(const OwnFolder& dataRoot) const {
  try {
    const std::optional<std::string> text = dataRoot.readFileIfPresent(kStateFileName, kMaxStateFileBytes);
    // Without a file nothing counts as recorded, so every registered migration is pending.
    return text ? decodeMigrationState(*text) : MigrationState{};
  } catch (const NotRegularFileError&) {
    throw;  // not corrupted: not one of our files at all
  } catch (const std::exception& failure) {
    throw MigrationError::stateFileCorrupted(dataRoot.pathOf(kStateFileName), failure.what());
  }
}

void MigrationRunner::saveState(const MigrationState& state, const OwnFolder& dataRoot) const {
  try {
    writeState_(dataRoot, kStateFileName, encodeMigrationState(state));
  } catch (const std::exception& failure) {
    logger_.error(std::string("Failed to save migrations.json: ") + failure.what());
    throw;
  }
}

}  // namespace mirn
