// Moves the volume folders that older engines kept directly in an instance
// folder into its `data` folder: `apps/<instance>/<volume>/` becomes
// `apps/<instance>/data/<volume>/`. An old volume that was itself named
// "data" (it holds a plain file) goes to `data/data` by way of a temporary
// name, and an interrupted move is resumed from that name. A folder that
// holds an instance file is in the current layout and stays as it is, but
// for that temporary name. Fails only for a link in the way (at `apps/`, an
// instance folder, a volume, `data/` or the temporary name), naming it,
// before anything moves through it; any other failure in one instance
// folder is logged, the next one is taken, and the run answers workLeft.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/migrations/migration.h"
#include "platform/logger.h"

namespace mirn {

class M001RelocateVolumeDataMigration final : public Migration {
 public:
  static constexpr std::string_view kId = "0001-relocate-volume-data";
  static constexpr std::string_view kTemporaryName = "data.__mirn_migration_temp__";

  std::string_view id() const override { return kId; }
  MigrationOutcome migrate(const OwnFolder& root) const override;

 private:
  // Both answer whether everything of the folder moved; a failed step throws.
  bool migrateInstance(const OwnFolder& instanceFolder) const;
  bool complete(const OwnFolder& instanceFolder) const;
  // Moves each volume into `data/`; one whose target exists stays, logged
  // when `logSkips`. The first failed move throws.
  void moveVolumes(const OwnFolder& instanceFolder, const std::vector<std::string>& volumes, bool logSkips) const;

  Logger logger_{"software.quorvantic.Mirn.Engine", "M001RelocateVolumeDataMigration"};
};

}  // namespace mirn
