#include "engine/container_service/instance_folder.h"

#include <optional>
#include <string>
#include <vector>

namespace mirn {

OwnFolder instanceFolder(const OwnFolder& dataRoot, const std::filesystem::path& dataPath, bool create) {
  const std::optional<std::vector<std::string>> parts = dataRoot.partsOf(dataPath);
  if (!parts) return OwnFolder::resolve(dataPath, create);
  std::string relative;
  for (const std::string& part : *parts) relative += (relative.empty() ? "" : "/") + part;
  return relative.empty() ? dataRoot : dataRoot.folder(relative, create);
}

}  // namespace mirn
