// Turns the instance records of older engines into instance files: the old
// root folder `data` becomes `apps`, and every `instances/<name>.json` (with
// the instance's old `config.yaml`) becomes `mirn-compose.yml` in the
// instance's folder, after which the old files are deleted.
//
// The instance file is written without override tags and keys in coding
// order, atomically, 0600 in a 0700 folder: its variables hold generated
// secrets. A record whose folder is not directly under `apps/` (where the
// engine looks for instances) gets its file in `apps/<template id>-<id>/`;
// its data stays where it is, since an outside folder is not ours to move.
// An instance file of the record's instance already there was written by an
// earlier run that could not delete the old files: it is kept, and only the
// old files go.
//
// Fails only when `data` cannot become `apps` (or a record is no regular
// file); a record that cannot be converted is logged and stays in
// `instances/`, and the run answers workLeft, so the next start tries it
// again.
#pragma once

#include <string>
#include <string_view>

#include "engine/migrations/migration.h"
#include "platform/logger.h"

namespace mirn {

class M002MigrateToMirnComposeYml final : public Migration {
 public:
  static constexpr std::string_view kId = "0002-migrate-to-mirn-compose-yml";

  std::string_view id() const override { return kId; }
  MigrationOutcome migrate(const OwnFolder& root) const override;

 private:
  void migrateRecord(const OwnFolder& root, const OwnFolder& instances, const std::string& record) const;

  Logger logger_{"software.quorvantic.Mirn.Engine", "M002MigrateToMirnComposeYml"};
};

}  // namespace mirn
