// Moves the image store's entries from the data root into `images/`, where
// the image store now keeps them. An entry already present there stays
// where it is. Fails when `images` cannot be made or an entry cannot move.
#pragma once

#include <string_view>

#include "engine/migrations/migration.h"
#include "platform/logger.h"

namespace mirn {

class M003MigrateImageStoreToSubdirectory final : public Migration {
 public:
  static constexpr std::string_view kId = "0003-migrate-image-store-to-subdirectory";

  std::string_view id() const override { return kId; }
  MigrationOutcome migrate(const OwnFolder& root) const override;

 private:
  Logger logger_{"software.quorvantic.Mirn.Engine", "M003MigrateImageStoreToSubdirectory"};
};

}  // namespace mirn
