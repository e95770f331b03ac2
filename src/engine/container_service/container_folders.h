// The folders and files a container needs on the host: its volume folders,
// seed folders and init files, made when its instance is created and again
// at every boot. Containers write below these folders at any time, so
// nothing found there is trusted: below the instance's data folder, reached
// from its descriptor (and below a volume's absolute host folder) every part is made and opened without
// following a symbolic link and without opening anything but folders, and an
// init file is written beside its place and renamed over it, so a link or a
// FIFO there is replaced, never opened. A path that cannot be made this way
// fails the work with a ContainerFolderError naming it and the reason: a
// volume left unmade would leave the container writing into its own root
// filesystem instead. Any other failure of the file system passes on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/container_config.h"
#include "platform/logger.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"

namespace mirn {

// A volume folder, seed folder or init file that cannot be made without
// following a link or leaving its folder: "Cannot make the volume folder
// <path>: a symbolic link is in its way".
class ContainerFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A volume whose host folder is in place, with that folder as it was opened
// link-free: the runtime binds this descriptor, so a link swapped in for the
// path later cannot redirect the mount.
struct PreparedVolume {
  VolumeMount volume;
  std::filesystem::path hostFolder;
  std::shared_ptr<const UniqueFd> folder;
};

// Makes `container`'s volume folders, seed folders and init files (their
// contents from `initFileContents`, by source) in `dataFolder` (the
// instance's data folder as it was opened), in that order, and returns the
// volumes with their folders, in list order. The first path that cannot be
// made ends the work; what was made stays.
std::vector<PreparedVolume> prepareContainerFolders(const ContainerConfig& container,
                                                    const std::map<std::string, std::string>& initFileContents,
                                                    const OwnFolder& dataFolder, const Logger& logger);

}  // namespace mirn
