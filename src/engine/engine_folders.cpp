/*
 * Pairs the data root passed in with a cache folder resolved on the spot.
 */
#include "engine/engine_folders.h"

#include <utility>

#include "platform/folders.h"

namespace mirn {

EngineFolders EngineFolders::resolve(OwnFolder dataRoot) {
  return {std::move(dataRoot), OwnFolder::resolve(cachesDirectory() / "software.quorvantic.Mirn")};
}

}  // namespace mirn
