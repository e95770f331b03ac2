#include "engine/container_service/container_folders.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/container_service/host_paths.h"
#include "platform/atomic_file.h"
#include "platform/link_free_folders.h"
#include "platform/unique_fd.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

// Opens a volume's absolute host folder, the template's own choice, made
// when missing.
UniqueFd openAnchor(const fs::path& anchor) {
  fs::create_directories(anchor);
  UniqueFd folder(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot open " + anchor.string());
  return folder;
}

class FolderMaker {
 public:
  explicit FolderMaker(const OwnFolder& dataFolder) : dataFolder_(dataFolder) {}

  // The place of a host path; fails when it leaves the data folder.
  HostPlace place(const std::string& what, const std::string& hostPath) const {
    std::optional<HostPlace> found = hostPlace(hostPath, dataFolder_.path());
    if (!found) refuse(what, dataFolder_.path() / hostPath, "it leaves the data folder");
    return std::move(*found);
  }

  // Makes the folder `place` names and opens it, without following a link.
  UniqueFd makeFolder(const std::string& what, const HostPlace& place) const {
    UniqueFd folder;
    made(what, place.path(), [&] { folder = openFolderBelow(anchor(place).get(), place.parts, true); });
    return folder;
  }

  // Writes `contents` as the file `place` names, its folders made as
  // needed, without following a link.
  void writeFile(const std::string& what, const HostPlace& place, const std::string& contents) const {
    if (place.parts.empty()) refuse(what, place.path(), "a folder is in its place");
    made(what, place.path(), [&] {
      const std::vector<std::string> folders(place.parts.begin(), place.parts.end() - 1);
      const UniqueFd folder = openFolderBelow(anchor(place).get(), folders, true);
      replaceFileInFolder(folder.get(), place.parts.back(), contents);
    });
  }

  [[noreturn]] static void refuse(const std::string& what, const fs::path& path, const std::string& reason) {
    throw ContainerFolderError("Cannot make the " + what + " " + path.string() + ": " + reason);
  }

 private:
  // The data folder as it was opened, or a volume's absolute host folder.
  UniqueFd anchor(const HostPlace& place) const {
    if (place.anchor == dataFolder_.path()) return openFolderBelow(dataFolder_.fd(), {}, false);
    return openAnchor(place.anchor);
  }

  // Runs `make`; what stands in its way (a link, a file where a folder
  // belongs) fails it naming the path.
  template <typename Make>
  static void made(const std::string& what, const fs::path& path, Make make) {
    try {
      make();
    } catch (const std::system_error& error) {
      const std::optional<std::string> reason = unfitEntryReason(error.code());
      if (!reason) throw;
      refuse(what, path, *reason);
    }
  }

  const OwnFolder& dataFolder_;
};

}  // namespace

std::vector<PreparedVolume> prepareContainerFolders(const ContainerConfig& container,
                                                    const std::map<std::string, std::string>& initFileContents,
                                                    const OwnFolder& dataFolder, const Logger& logger) {
  const FolderMaker maker(dataFolder);
  std::vector<PreparedVolume> volumes;
  for (const VolumeMount& volume : container.volumes) {
    const HostPlace place = maker.place("volume folder", volume.hostPath);
    UniqueFd folder = maker.makeFolder("volume folder", place);
    volumes.push_back({volume, place.path(), std::make_shared<const UniqueFd>(std::move(folder))});
  }
  for (const std::string& entry : container.createDirectories) {
    const HostPlace place = maker.place("seed folder", entry);
    maker.makeFolder("seed folder", place);
    logger.debug("Created seed directory for " + container.name + ": " + place.path().string());
  }
  for (const InitFile& file : container.initFiles) {
    const auto contents = initFileContents.find(file.source);
    if (contents == initFileContents.end()) {
      logger.error("Init file not found in template: " + file.source);
      continue;
    }
    const std::optional<VolumePlace> volume = coveringVolume(file.containerPath, container.volumes);
    if (!volume) {
      logger.error("No volume mount for init file: " + file.containerPath);
      continue;
    }
    const HostPlace folder = maker.place("init file", volume->volume->hostPath);
    const std::optional<HostPlace> place = folder.below(volume->below);
    if (!place) FolderMaker::refuse("init file", file.containerPath, "it leaves its volume");
    maker.writeFile("init file", *place, contents->second);
    logger.debug("Wrote init file for " + container.name + ": " + place->path().string());
  }
  return volumes;
}

}  // namespace mirn
