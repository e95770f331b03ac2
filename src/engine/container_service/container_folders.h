// The folders and files a container needs on the host: its volume folders,
// seed folders and init files, made when its instance is created and again
// at every boot. Containers write below these folders at any time, so
// nothing found there is trusted: below the instance's data folder (and below
// a volume's absolute host folder) every part is made and opened without
// following a symbolic link and without opening anything but folders, and an
// init file is written beside its place and renamed over it, so a link or a
// FIFO there is replaced, never opened. A path that cannot be made this way
// is logged, naming it, and skipped; any other failure of the file system
// passes on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/container_config.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

namespace mirn {

// A volume whose host folder is in place, with that folder as it was opened
// link-free: the runtime binds this descriptor, so a link swapped in for the
// path later cannot redirect the mount.
struct PreparedVolume {
  VolumeMount volume;
  std::filesystem::path hostFolder;
  std::shared_ptr<const UniqueFd> folder;
};

// Makes `container`'s volume folders, seed folders and init files (their
// contents from `initFileContents`, by source) in `dataFolder`, in that
// order, and returns the volumes whose folders are in place, in list order.
std::vector<PreparedVolume> prepareContainerFolders(const ContainerConfig& container,
                                                    const std::map<std::string, std::string>& initFileContents,
                                                    const std::filesystem::path& dataFolder, const Logger& logger);

}  // namespace mirn
