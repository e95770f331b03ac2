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

// Opens a folder the engine trusts, made when missing.
UniqueFd openAnchor(const fs::path& anchor) {
  fs::create_directories(anchor);
  UniqueFd folder(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot open " + anchor.string());
  return folder;
}

class FolderMaker {
 public:
  FolderMaker(const fs::path& dataFolder, const Logger& logger) : dataFolder_(dataFolder), logger_(logger) {}

  // The place of a host path, or absent (logged) when it leaves the data
  // folder.
  std::optional<HostPlace> place(const std::string& what, const std::string& hostPath) const {
    std::optional<HostPlace> found = hostPlace(hostPath, dataFolder_);
    if (!found) skip(what, dataFolder_ / hostPath, "it leaves the data folder");
    return found;
  }

  // Makes the folder `place` names and opens it; absent (logged) when it
  // cannot be made without following a link.
  std::optional<UniqueFd> makeFolder(const std::string& what, const HostPlace& place) const {
    std::optional<UniqueFd> folder;
    madeOrSkipped(what, place.path(), [&] { folder = openFolderBelow(anchor(place).get(), place.parts, true); });
    return folder;
  }

  // Writes `contents` as the file `place` names, its folders made as
  // needed; false (logged) when that cannot be done without following a
  // link.
  bool writeFile(const std::string& what, const HostPlace& place, const std::string& contents) const {
    if (place.parts.empty()) {
      skip(what, place.path(), "a folder is in its place");
      return false;
    }
    return madeOrSkipped(what, place.path(), [&] {
      const std::vector<std::string> folders(place.parts.begin(), place.parts.end() - 1);
      const UniqueFd folder = openFolderBelow(anchor(place).get(), folders, true);
      replaceFileInFolder(folder.get(), place.parts.back(), contents);
    });
  }

  void skip(const std::string& what, const fs::path& path, const std::string& reason) const {
    logger_.error("Skipped " + what + " " + path.string() + ": " + reason);
  }

 private:
  UniqueFd anchor(const HostPlace& place) const { return openAnchor(place.anchor); }

  template <typename Make>
  bool madeOrSkipped(const std::string& what, const fs::path& path, Make make) const {
    try {
      make();
      return true;
    } catch (const std::system_error& error) {
      const std::optional<std::string> reason = unfitEntryReason(error.code());
      if (!reason) throw;
      skip(what, path, *reason);
      return false;
    }
  }

  fs::path dataFolder_;
  const Logger& logger_;
};

}  // namespace

std::vector<PreparedVolume> prepareContainerFolders(const ContainerConfig& container,
                                                    const std::map<std::string, std::string>& initFileContents,
                                                    const fs::path& dataFolder, const Logger& logger) {
  const FolderMaker maker(dataFolder, logger);
  std::vector<PreparedVolume> volumes;
  for (const VolumeMount& volume : container.volumes) {
    const std::optional<HostPlace> place = maker.place("volume folder", volume.hostPath);
    if (!place) continue;
    if (std::optional<UniqueFd> folder = maker.makeFolder("volume folder", *place)) {
      volumes.push_back({volume, place->path(), std::make_shared<const UniqueFd>(std::move(*folder))});
    }
  }
  for (const std::string& entry : container.createDirectories) {
    const std::optional<HostPlace> place = maker.place("seed folder", entry);
    if (place && maker.makeFolder("seed folder", *place)) {
      logger.debug("Created seed directory for " + container.name + ": " + place->path().string());
    }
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
    const std::optional<HostPlace> folder = maker.place("init file", volume->volume->hostPath);
    if (!folder) continue;
    const std::optional<HostPlace> place = folder->below(volume->below);
    if (!place) {
      maker.skip("init file", file.containerPath, "it leaves its volume");
      continue;
    }
    if (maker.writeFile("init file", *place, contents->second)) {
      logger.debug("Wrote init file for " + container.name + ": " + place->path().string());
    }
  }
  return volumes;
}

}  // namespace mirn
