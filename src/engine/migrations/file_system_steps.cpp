/*
 * Small checks on single folder entries, which look at the entry itself and so can tell a link
 * from the folder it points to.
 */
#include "engine/migrations/file_system_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/file_contents.h"

namespace mirn::migration_steps {

std::vector<std::string> visibleNames(const OwnFolder& folder) {
  std::vector<std::string> names;
  // A listing without a value counts as an empty folder.
  for (std::string& name : folder.names().value_or(std::vector<std::string>{})) {
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  return names;
}

bool isFolderItself(const OwnFolder& folder, std::string_view name) {
  const std::optional<struct stat> status = folder.status(name);
  return status && S_ISDIR(status->st_mode);
}

void refuseLink(const OwnFolder& folder, std::string_view name) {
  const std::optional<struct stat> status = folder.status(name);
  // A missing entry passes, so callers may check a name before knowing whether it exists. ELOOP is
  // the code isLinkInTheWay recognises.
  if (status && S_ISLNK(status->st_mode)) {
    throw OwnFolderError(ELOOP, folder.pathOf(name).string() + " is a symbolic link, not a folder");
  }
}

bool isLinkInTheWay(const std::exception& error) {
  if (dynamic_cast<const NotRegularFileError*>(&error) != nullptr) return true;
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && system->code() == std::errc::too_many_symbolic_link_levels;
}

}  // namespace mirn::migration_steps
