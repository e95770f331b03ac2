#include "runtime/linux/layer_applier.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/errno_error.h"
#include "platform/folder_listing.h"
#include "platform/tree_removal.h"
#include "runtime/errors.h"

namespace mirn::runtime {

namespace {

enum class Compression { none, gzip, zstd };

Compression compressionOf(std::string_view mediaType) {
  if (mediaType == "application/vnd.oci.image.layer.v1.tar" ||
      mediaType == "application/vnd.oci.image.layer.nondistributable.v1.tar") {
    return Compression::none;
  }
  if (mediaType == "application/vnd.oci.image.layer.v1.tar+gzip" ||
      mediaType == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip" ||
      mediaType == "application/vnd.docker.image.rootfs.diff.tar.gzip" ||
      mediaType == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip") {
    return Compression::gzip;
  }
  if (mediaType == "application/vnd.oci.image.layer.v1.tar+zstd" ||
      mediaType == "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd") {
    return Compression::zstd;
  }
  throw RuntimeError(RuntimeErrorCode::unsupported, "Unsupported layer media type: " + std::string(mediaType));
}

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// Refuses a path from an archive that is longer than the kernel names, before
// anything is done for its entry.
void refuseUnnameable(const char* path) {
  const std::string_view text(path);
  if (text.size() < PATH_MAX) return;
  throw RuntimeError(RuntimeErrorCode::invalidArgument,
                     "A layer names a path of " + std::to_string(text.size()) + " bytes, longer than " +
                         std::to_string(PATH_MAX - 1) + " bytes, the most the kernel names: " +
                         std::string(text.substr(0, 64)) + "...");
}

// Refuses an entry that lands, through links among its parents, at a path
// longer than the kernel names, so no folder of the tree lies deeper.
void refuseUnnameableLanding(const LandedPlace& landed) {
  if (landed.pathLength() < PATH_MAX) return;
  throw RuntimeError(RuntimeErrorCode::invalidArgument,
                     "A layer entry lands at a path of " + std::to_string(landed.pathLength()) + " bytes, longer than " +
                         std::to_string(PATH_MAX - 1) + " bytes, the most the kernel names: " +
                         landed.path().substr(0, 64) + "...");
}

// The parts a layer's lookups may walk: a lookup follows at most 40 links of
// at most 4 KiB each, so one lookup fits the first allowance, and real layers,
// whose lookups walk a few parts an entry of 512 bytes or more, stay far
// below the rest.
constexpr std::uint64_t kPartsAnyLayerMayWalk = std::uint64_t{1} << 17;
constexpr std::uint64_t kLayerBytesAPartMayCost = 16;

// Refuses a layer whose lookups walked more parts than its bytes read so far
// (`bytesRead`, uncompressed) allow: links that lead a long way, looked up
// again and again, would cost far more work than the layer's size.
void refuseCostlyLookups(std::string_view layerName, std::uint64_t partsWalked, la_int64_t bytesRead) {
  const auto allowed = kPartsAnyLayerMayWalk + static_cast<std::uint64_t>(std::max<la_int64_t>(bytesRead, 0)) /
                                                   kLayerBytesAPartMayCost;
  if (partsWalked <= allowed) return;
  throw RuntimeError(RuntimeErrorCode::invalidArgument,
                     "The layer " + std::string(layerName) + " costs too much to apply: its links made its " +
                         "lookups walk " + std::to_string(partsWalked) + " path parts in its first " +
                         std::to_string(bytesRead) + " bytes, more than the " + std::to_string(allowed) +
                         " they allow");
}

struct ArchiveDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

class LayerReader {
 public:
  LayerReader(const RootedDirectory& root, archive* reader, std::stop_token stop, LayerApplier::Lookups lookups)
      : root_(root), reader_(reader), stop_(stop), lookups_(lookups), walk_(root, places_, std::move(stop)) {}

  void applyEntry(archive_entry* entry);
  void finish();
  // Entries, and folders made for their parents or their links.
  std::size_t longestPath() const { return std::max(longestPath_, walk_.longestMade()); }
  std::uint64_t partsWalked() const { return walk_.partsWalked(); }
  std::uint64_t namesCleared() const { return namesCleared_; }

 private:
  FolderWalk::Folder open(const std::vector<std::string>& folder, bool create);
  // The folder `folder` names, or nothing when it is missing or lies below a
  // file: a whiteout or an opaque marker there has nothing to hide.
  std::optional<FolderWalk::Folder> openExisting(const std::vector<std::string>& folder);
  // The name at `place` was made, replaced or removed.
  void changed(const LandedPlace* place);
  void applyWhiteout(const FolderWalk::Folder& folder, const std::string& target);
  // Removes `name` in `parentFd` with all below it, a lower layer's tree of
  // any size: the stop ends it at its next entry, and the apply with it.
  void removeTree(int parentFd, const std::string& name);
  void clearLowerEntries(int dirFd, const LandedPlace& place, const std::string& dirPath);
  void writeRegularFile(int parentFd, const std::string& name, archive_entry* entry);
  void applyMetadata(int parentFd, const std::string& name, archive_entry* entry, bool isSymlink);
  [[noreturn]] void archiveFailure() const {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("Damaged layer: ") + archive_error_string(reader_));
  }

  const RootedDirectory& root_;
  archive* reader_;
  std::stop_token stop_;
  LayerApplier::Lookups lookups_;
  // Where this layer's entries landed, links among their parents resolved.
  LandedPlace places_;
  // Every lookup of the layer: entries' parents, whiteouts', opaque
  // markers' and hard links' targets. It keeps where the last one led for
  // the next ones, and hears of every name the layer makes, replaces or
  // removes.
  FolderWalk walk_;
  // The places this layer wrote, with their parents: an opaque folder keeps
  // them.
  std::unordered_set<const LandedPlace*> written_;
  // The folders an opaque folder of this layer cleared.
  std::unordered_set<const LandedPlace*> cleared_;
  // Folder times are set last, since writing inside a folder changes them.
  std::unordered_map<const LandedPlace*, std::array<timespec, 2>> folderTimes_;
  std::size_t longestPath_ = 0;
  std::uint64_t namesCleared_ = 0;
};

std::array<timespec, 2> timesOf(archive_entry* entry) {
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  const timespec atime = archive_entry_atime_is_set(entry)
                             ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                             : mtime;
  return {atime, mtime};
}

void LayerReader::applyEntry(archive_entry* entry) {
  const char* rawPath = archive_entry_pathname(entry);
  if (rawPath == nullptr) archiveFailure();
  refuseUnnameable(rawPath);
  const char* hardLinkTarget = archive_entry_hardlink(entry);
  if (hardLinkTarget != nullptr) refuseUnnameable(hardLinkTarget);
  const auto components = cleanComponents(rawPath);
  if (components.empty()) return;  // the root itself keeps the owner and mode the filesystem gives it
  const auto& name = components.back();
  const std::vector<std::string> parent(components.begin(), components.end() - 1);

  if (name == kOpaqueMarker) {
    if (const auto folder = openExisting(parent)) clearLowerEntries(folder->fd, folder->place, folder->place.path());
    return;
  }
  if (std::string_view(name).starts_with(kWhiteoutPrefix)) {
    const auto target = name.substr(kWhiteoutPrefix.size());
    if (target.empty() || target == "." || target == "..") return;
    if (const auto folder = openExisting(parent)) applyWhiteout(*folder, target);
    return;
  }

  // A hard link's target is looked up first, its folder held apart: the
  // entry's own lookup comes after.
  std::optional<UniqueFd> targetFolder;
  std::string targetName;
  if (hardLinkTarget != nullptr) {
    auto target = cleanComponents(hardLinkTarget);
    if (target.empty()) throw RuntimeError(RuntimeErrorCode::internal, "Hard link to the root: " + std::string(rawPath));
    targetName = target.back();
    target.pop_back();
    targetFolder.emplace(::fcntl(open(target, false).fd, F_DUPFD_CLOEXEC, 0));
    if (!*targetFolder) throwErrno("Cannot hold the folder of " + std::string(hardLinkTarget));
  }

  const auto folder = open(parent, true);
  const int fd = folder.fd;
  // Where the entry lands, links among its parents resolved: an opaque
  // folder of this layer keeps what this layer wrote through a link.
  const LandedPlace& landed = folder.place.child(name);
  refuseUnnameableLanding(landed);
  for (const LandedPlace* place = &landed; place != nullptr; place = place->parent()) {
    if (!written_.insert(place).second) break;  // and so are its parents
  }
  longestPath_ = std::max(longestPath_, landed.pathLength());

  const auto type = archive_entry_filetype(entry);
  // A name is made or replaced at `landed` (but for a folder over a folder):
  // a way the walk kept through it no longer holds.
  if (hardLinkTarget != nullptr || type != AE_IFDIR) changed(&landed);
  if (hardLinkTarget != nullptr) {
    removeTree(fd, name);
    if (::linkat(targetFolder->get(), targetName.c_str(), fd, name.c_str(), 0) != 0) {
      throwErrno("Cannot link " + std::string(rawPath) + " to " + hardLinkTarget);
    }
    return;
  }

  switch (type) {
    case AE_IFDIR: {
      struct stat status{};
      const bool isFolder = ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
      if (!isFolder) {
        changed(&landed);
        removeTree(fd, name);
        if (::mkdirat(fd, name.c_str(), 0700) != 0) throwErrno("Cannot create " + std::string(rawPath));
      }
      applyMetadata(fd, name, entry, false);
      folderTimes_.insert_or_assign(&landed, timesOf(entry));
      return;
    }
    case AE_IFREG:
      removeTree(fd, name);
      writeRegularFile(fd, name, entry);
      applyMetadata(fd, name, entry, false);
      return;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      removeTree(fd, name);
      if (::symlinkat(target == nullptr ? "" : target, fd, name.c_str()) != 0) throwErrno("Cannot create " + std::string(rawPath));
      applyMetadata(fd, name, entry, true);
      return;
    }
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: {
      removeTree(fd, name);
      const auto mode = static_cast<mode_t>(type) | (archive_entry_perm(entry) & 07777);
      if (::mknodat(fd, name.c_str(), mode, archive_entry_rdev(entry)) != 0) throwErrno("Cannot create " + std::string(rawPath));
      applyMetadata(fd, name, entry, false);
      return;
    }
    default:
      return;  // sockets and unknown kinds have no place in an image
  }
}

FolderWalk::Folder LayerReader::open(const std::vector<std::string>& folder, bool create) {
  if (lookups_ == LayerApplier::Lookups::freshEach) walk_.forget();
  return walk_.open(folder, create);
}

std::optional<FolderWalk::Folder> LayerReader::openExisting(const std::vector<std::string>& folder) {
  try {
    return open(folder, false);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory && error.code() != std::errc::not_a_directory) throw;
    return std::nullopt;
  }
}

void LayerReader::changed(const LandedPlace* place) {
  if (place != nullptr) walk_.changed(*place);
}

void LayerReader::applyWhiteout(const FolderWalk::Folder& folder, const std::string& target) {
  const LandedPlace* place = folder.place.find(target);
  if (place == nullptr || !written_.contains(place)) {
    changed(place);
    removeTree(folder.fd, target);
    return;
  }
  // A whiteout hides only what lower layers hold: what this layer wrote there
  // stays, and so does a folder it wrote into, emptied of all else.
  struct stat status{};
  if (::fstatat(folder.fd, target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
  const UniqueFd targetFd(::openat(folder.fd, target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!targetFd) throwErrno("Cannot open " + place->path());
  clearLowerEntries(targetFd.get(), *place, place->path());
}

void LayerReader::removeTree(int parentFd, const std::string& name) {
  removeTreeIn(parentFd, name, {.stop = stop_});
  if (stop_.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
}

void LayerReader::clearLowerEntries(int dirFd, const LandedPlace& place, const std::string& dirPath) {
  // Once cleared, a folder holds only what this layer put there: another
  // clear would remove nothing, so each folder is looked through once.
  if (!cleared_.insert(&place).second) return;
  const auto children = namesIn(dirFd, dirPath);
  namesCleared_ += children.size();
  for (const auto& child : children) {
    const auto childPath = dirPath.empty() ? child : dirPath + "/" + child;
    const LandedPlace* childPlace = place.find(child);
    if (childPlace == nullptr || !written_.contains(childPlace)) {
      changed(childPlace);
      removeTree(dirFd, child);
      continue;
    }
    struct stat status{};
    if (::fstatat(dirFd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      const UniqueFd childFd(::openat(dirFd, child.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!childFd) throwErrno("Cannot open " + childPath);
      clearLowerEntries(childFd.get(), *childPlace, childPath);
    }
  }
}

void LayerReader::writeRegularFile(int parentFd, const std::string& name, archive_entry* entry) {
  const UniqueFd file(::openat(parentFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throwErrno("Cannot create " + name);
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const auto result = archive_read_data_block(reader_, &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) archiveFailure();
    auto bytes = static_cast<const char*>(block);
    while (size > 0) {
      const auto written = ::pwrite(file.get(), bytes, size, offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        throwErrno("Cannot write " + name);
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
  }
  // Sparse files end in a hole that no block covers.
  if (::ftruncate(file.get(), archive_entry_size(entry)) != 0) throwErrno("Cannot size " + name);
}

void LayerReader::applyMetadata(int parentFd, const std::string& name, archive_entry* entry, bool isSymlink) {
  if (::fchownat(parentFd, name.c_str(), static_cast<uid_t>(archive_entry_uid(entry)),
                 static_cast<gid_t>(archive_entry_gid(entry)), AT_SYMLINK_NOFOLLOW) != 0) {
    throwErrno("Cannot set the owner of " + name);
  }
  if (!isSymlink) {
    // After chown, which clears set-user-ID and set-group-ID bits.
    if (::fchmodat(parentFd, name.c_str(), archive_entry_perm(entry) & 07777, 0) != 0) throwErrno("Cannot set the mode of " + name);
    archive_entry_xattr_reset(entry);
    const char* key = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    if (archive_entry_xattr_count(entry) > 0) {
      const UniqueFd node(::openat(parentFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!node) throwErrno("Cannot open " + name);
      const auto procPath = "/proc/self/fd/" + std::to_string(node.get());
      while (archive_entry_xattr_next(entry, &key, &value, &size) == ARCHIVE_OK) {
        if (::setxattr(procPath.c_str(), key, value, size, 0) != 0) throwErrno("Cannot set attribute " + std::string(key) + " of " + name);
      }
    }
  }
  const auto times = timesOf(entry);
  if (::utimensat(parentFd, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) throwErrno("Cannot set the times of " + name);
}

void LayerReader::finish() {
  // Each folder is reached from the one above it where it landed, never
  // through a link: a later entry of this layer may have replaced it with one.
  // The walk's folders are let go first, so at most one path of folders is
  // held open at a time.
  walk_.forget();
  struct Level {
    const LandedPlace* place;
    UniqueFd fd;
    std::map<std::string, std::unique_ptr<LandedPlace>, std::less<>>::const_iterator next;
  };
  std::vector<Level> levels;
  levels.push_back({&places_, UniqueFd(::fcntl(root_.rootFd(), F_DUPFD_CLOEXEC, 0)), places_.children().begin()});
  if (!levels.back().fd) throwErrno("Cannot open the root folder");
  while (!levels.empty()) {
    auto& level = levels.back();
    if (level.next == level.place->children().end()) {
      levels.pop_back();
      continue;
    }
    const auto& [name, child] = *level.next++;
    struct stat status{};
    if (::fstatat(level.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    if (const auto times = folderTimes_.find(child.get()); times != folderTimes_.end()) {
      ::utimensat(level.fd.get(), name.c_str(), times->second.data(), AT_SYMLINK_NOFOLLOW);
    }
    if (child->children().empty()) continue;
    UniqueFd childFd(::openat(level.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (childFd) levels.push_back({child.get(), std::move(childFd), child->children().begin()});
  }
}

}  // namespace

bool isLayerMediaType(std::string_view mediaType) {
  try {
    compressionOf(mediaType);
    return true;
  } catch (const RuntimeError&) {
    return false;
  }
}

LayerApplier::LayerApplier(const std::filesystem::path& root, Lookups lookups) : root_(root), lookups_(lookups) {}

LayerApplier::LayerApplier(UniqueFd root, Lookups lookups) : root_(std::move(root)), lookups_(lookups) {}

void LayerApplier::apply(const std::filesystem::path& layerFile, std::string_view mediaType, std::stop_token stop) {
  const UniqueFd layer(::open(layerFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!layer) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "Cannot open layer " + layerFile.string() + ": " + std::generic_category().message(errno));
  }
  apply(layer.get(), layerFile.filename().string(), mediaType, std::move(stop));
}

void LayerApplier::apply(int layer, std::string_view layerName, std::string_view mediaType, std::stop_token stop) {
  const auto compression = compressionOf(mediaType);
  const std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  if (compression == Compression::gzip) archive_read_support_filter_gzip(reader.get());
  if (compression == Compression::zstd) archive_read_support_filter_zstd(reader.get());
  if (archive_read_open_fd(reader.get(), layer, 1 << 16) != ARCHIVE_OK) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "Cannot open layer " + std::string(layerName) + ": " + archive_error_string(reader.get()));
  }
  LayerReader entries(root_, reader.get(), stop, lookups_);
  archive_entry* entry = nullptr;
  for (;;) {
    // A layer may hold any number of entries: a stop ends it between two.
    if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
    const auto result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
      throw RuntimeError(RuntimeErrorCode::internal, std::string("Damaged layer: ") + archive_error_string(reader.get()));
    }
    try {
      entries.applyEntry(entry);
    } catch (const std::system_error& error) {
      throw RuntimeError(RuntimeErrorCode::internal, std::string("Cannot apply layer: ") + error.what());
    }
    refuseCostlyLookups(layerName, entries.partsWalked(), archive_filter_bytes(reader.get(), 0));
  }
  entries.finish();
  partsWalked_ += entries.partsWalked();
  namesCleared_ += entries.namesCleared();
  longestPath_ = std::max(longestPath_, entries.longestPath());
}

}  // namespace mirn::runtime
