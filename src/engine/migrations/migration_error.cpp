/*
 * Each factory builds the whole message up front and pairs it with its kind through the private
 * constructor, so a handler can branch on kind() while what() is already fit to show.
 */
#include "engine/migrations/migration_error.h"

namespace mirn {

MigrationError MigrationError::stateFileCorrupted(const std::filesystem::path& stateFile, const std::string& underlying) {
  return MigrationError(Kind::stateFileCorrupted,
                        "Migration state file corrupted at " + stateFile.string() + ": " + underlying);
}

MigrationError MigrationError::migrationFailed(const std::string& text) {
  return MigrationError(Kind::migrationFailed, "Data migration failed: " + text);
}

MigrationError MigrationError::startEnded() {
  return MigrationError(Kind::startEnded, "The engine's start had not finished: the engine ends as it stands");
}

}  // namespace mirn
