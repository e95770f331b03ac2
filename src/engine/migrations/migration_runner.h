// Brings a data root up to the current layout at engine start: runs, in the
// registry's order, every migration that `migrations.json` does not list yet,
// and records each one in the file as soon as it has done all its work. One
// that left work (a record or folder it could not migrate) is logged and left
// unrecorded, so the next start runs it again; the run goes on.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/migrations/migration.h"
#include "engine/migrations/migration_state.h"
#include "platform/logger.h"
#include "platform/own_folder.h"

namespace mirn {

class MigrationRunner {
 public:
  static constexpr const char* kStateFileName = "migrations.json";

  // Writes the state file `name`'s bytes atomically in the data root's
  // folder; throws when it cannot.
  using StateWriter = std::function<void(const OwnFolder& dataRoot, const std::string& name, std::string_view)>;

  // Every migration, in the order they must run.
  static const std::vector<std::shared_ptr<const Migration>>& registeredMigrations();

  explicit MigrationRunner(std::vector<std::shared_ptr<const Migration>> migrations = registeredMigrations(),
                           StateWriter writeState = writeStateAtomically);

  // Runs the pending migrations on the worker pool. Throws
  // MigrationError::stateFileCorrupted before running any when the state file
  // cannot be read or decoded (the file is left as it is); the error of the
  // first migration that fails, unchanged; or the error of a state file that
  // cannot be saved after a migration, since an unrecorded migration would run
  // again on a root the engine has used since. With nothing pending, nothing
  // is written. The state file is read and written from the root's
  // descriptor, never through a link.
  asio::awaitable<void> run(OwnFolder dataRoot) const;

  static void writeStateAtomically(const OwnFolder& dataRoot, const std::string& name, std::string_view bytes);

 private:
  void runNow(const OwnFolder& dataRoot) const;
  MigrationState loadState(const OwnFolder& dataRoot) const;
  void saveState(const MigrationState& state, const OwnFolder& dataRoot) const;

  std::vector<std::shared_ptr<const Migration>> migrations_;
  StateWriter writeState_;
  Logger logger_{"software.quorvantic.Mirn.Engine", "MigrationRunner"};
};

}  // namespace mirn
