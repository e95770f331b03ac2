/*
 * Turns a data path into an OwnFolder: a path below the data root is rebuilt from its parts and
 * opened through the root, any other path is handled on its own.
 */
#include "engine/container_service/instance_folder.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_files.h"

namespace mirn {

OwnFolder instanceFolder(const OwnFolder& dataRoot, const std::filesystem::path& dataPath, bool create) {
  const std::optional<std::vector<std::string>> parts = dataRoot.partsOf(dataPath);
  if (!parts) return OwnFolder::resolve(dataPath, create);
  std::string relative;
  for (const std::string& part : *parts) relative += (relative.empty() ? "" : "/") + part;
  return relative.empty() ? dataRoot : dataRoot.folder(relative, create);
}

OwnFolder makeInstanceFolder(const OwnFolder& dataRoot, const std::filesystem::path& dataPath) {
  const std::optional<std::vector<std::string>> parts = dataRoot.partsOf(dataPath);
  if (!parts || parts->empty()) {
    engine_files::createPrivateFolder(dataPath);
    return instanceFolder(dataRoot, dataPath, false);
  }
  std::string above;
  // Stops before the last part, which privateFolder gets by itself: apps/x leaves "apps" here, and
  // a single part leaves `above` empty, so the root is the parent.
  for (std::size_t index = 0; index + 1 < parts->size(); ++index) {
    above += (above.empty() ? "" : "/") + (*parts)[index];
  }
  return engine_files::privateFolder(above.empty() ? dataRoot : dataRoot.folder(above, true), parts->back());
}

}  // namespace mirn
