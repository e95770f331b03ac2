#include "engine/engine_folders.h"

#include "platform/folders.h"

namespace mirn {

EngineFolders EngineFolders::resolve(const std::filesystem::path& dataRoot) {
  return {OwnFolder::resolve(dataRoot), OwnFolder::resolve(cachesDirectory() / "software.quorvantic.Mirn")};
}

}  // namespace mirn
