// The state file `migrations.json` in the data root: the migrations that have
// run, in the order they were recorded.
//
//   {
//     "completedMigrations" : [
//       { "completedAt" : "2025-03-01T09:30:00Z", "id" : "0001-relocate-volume-data" }
//     ]
//   }
//
// Written pretty with sorted keys. Dates are read only in the form written
// (UTC, whole seconds, "Z"); other keys are ignored and not written back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/coding.h"

namespace mirn {

struct MigrationRecord {
  std::string id;
  Date completedAt;

  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

struct MigrationState {
  std::vector<MigrationRecord> completedMigrations;

  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

// Throws std::runtime_error saying what is wrong with the text.
MigrationState decodeMigrationState(std::string_view text);
std::string encodeMigrationState(const MigrationState& state);

}  // namespace mirn
