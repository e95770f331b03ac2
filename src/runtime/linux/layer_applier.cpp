#include "runtime/linux/layer_applier.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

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

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + components[i];
  return path;
}

struct ArchiveDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

class LayerReader {
 public:
  LayerReader(const RootedDirectory& root, archive* reader) : root_(root), reader_(reader) {}

  void applyEntry(archive_entry* entry);
  void finish();

 private:
  void clearLowerEntries(int dirFd, const std::string& dirPath);
  void writeRegularFile(int parentFd, const std::string& name, archive_entry* entry);
  void applyMetadata(int parentFd, const std::string& name, archive_entry* entry, bool isSymlink);
  [[noreturn]] void archiveFailure() const {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("Damaged layer: ") + archive_error_string(reader_));
  }

  const RootedDirectory& root_;
  archive* reader_;
  // Paths this layer wrote, where they landed, with their parents: an opaque
  // folder keeps them.
  std::set<std::string> written_;
  // Folder times are set last, since writing inside a folder changes them.
  std::vector<std::pair<std::vector<std::string>, std::array<timespec, 2>>> folderTimes_;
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
  const auto components = cleanComponents(rawPath);
  if (components.empty()) return;  // the root itself keeps the owner and mode the filesystem gives it
  const auto& name = components.back();
  const std::vector<std::string> parent(components.begin(), components.end() - 1);

  if (name == kOpaqueMarker) {
    const auto dirFd = root_.openDirectory(parent, true);
    const auto landed = root_.componentsOf(dirFd.get());
    clearLowerEntries(dirFd.get(), joined(landed, landed.size()));
    return;
  }
  if (std::string_view(name).starts_with(kWhiteoutPrefix)) {
    const auto target = name.substr(kWhiteoutPrefix.size());
    if (target.empty() || target == "." || target == "..") return;
    try {
      const auto dirFd = root_.openDirectory(parent, false);
      RootedDirectory::removeTree(dirFd.get(), target);
    } catch (const std::system_error& error) {
      // A whiteout below a folder that no lower layer made removes nothing.
      if (error.code() != std::errc::no_such_file_or_directory && error.code() != std::errc::not_a_directory) throw;
    }
    return;
  }

  const auto parentFd = root_.openDirectory(parent, true);
  const int fd = parentFd.get();
  // Where the entry lands, links among its parents resolved: an opaque
  // folder of this layer keeps what this layer wrote through a link.
  auto landed = root_.componentsOf(fd);
  landed.push_back(name);
  for (std::size_t i = 1; i <= landed.size(); ++i) written_.insert(joined(landed, i));

  if (const char* linkTarget = archive_entry_hardlink(entry)) {
    auto target = cleanComponents(linkTarget);
    if (target.empty()) throw RuntimeError(RuntimeErrorCode::internal, "Hard link to the root: " + std::string(rawPath));
    const auto targetName = target.back();
    target.pop_back();
    const auto targetParent = root_.openDirectory(target, false);
    RootedDirectory::removeTree(fd, name);
    if (::linkat(targetParent.get(), targetName.c_str(), fd, name.c_str(), 0) != 0) {
      fail("Cannot link " + std::string(rawPath) + " to " + linkTarget);
    }
    return;
  }

  const auto type = archive_entry_filetype(entry);
  switch (type) {
    case AE_IFDIR: {
      struct stat status{};
      const bool isFolder = ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
      if (!isFolder) {
        RootedDirectory::removeTree(fd, name);
        if (::mkdirat(fd, name.c_str(), 0700) != 0) fail("Cannot create " + std::string(rawPath));
      }
      applyMetadata(fd, name, entry, false);
      folderTimes_.emplace_back(components, timesOf(entry));
      return;
    }
    case AE_IFREG:
      RootedDirectory::removeTree(fd, name);
      writeRegularFile(fd, name, entry);
      applyMetadata(fd, name, entry, false);
      return;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      RootedDirectory::removeTree(fd, name);
      if (::symlinkat(target == nullptr ? "" : target, fd, name.c_str()) != 0) fail("Cannot create " + std::string(rawPath));
      applyMetadata(fd, name, entry, true);
      return;
    }
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: {
      RootedDirectory::removeTree(fd, name);
      const auto mode = static_cast<mode_t>(type) | (archive_entry_perm(entry) & 07777);
      if (::mknodat(fd, name.c_str(), mode, archive_entry_rdev(entry)) != 0) fail("Cannot create " + std::string(rawPath));
      applyMetadata(fd, name, entry, false);
      return;
    }
    default:
      return;  // sockets and unknown kinds have no place in an image
  }
}

void LayerReader::clearLowerEntries(int dirFd, const std::string& dirPath) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) fail("Cannot open " + dirPath);
  DIR* raw = ::fdopendir(listFd);
  if (raw == nullptr) {
    ::close(listFd);
    fail("Cannot list " + dirPath);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(raw, ::closedir);
  std::vector<std::string> children;
  while (const dirent* child = ::readdir(directory.get())) {
    const std::string name = child->d_name;
    if (name != "." && name != "..") children.push_back(name);
  }
  for (const auto& child : children) {
    const auto childPath = dirPath.empty() ? child : dirPath + "/" + child;
    if (!written_.contains(childPath)) {
      RootedDirectory::removeTree(dirFd, child);
      continue;
    }
    struct stat status{};
    if (::fstatat(dirFd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      const UniqueFd childFd(::openat(dirFd, child.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!childFd) fail("Cannot open " + childPath);
      clearLowerEntries(childFd.get(), childPath);
    }
  }
}

void LayerReader::writeRegularFile(int parentFd, const std::string& name, archive_entry* entry) {
  const UniqueFd file(::openat(parentFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) fail("Cannot create " + name);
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
        fail("Cannot write " + name);
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
  }
  // Sparse files end in a hole that no block covers.
  if (::ftruncate(file.get(), archive_entry_size(entry)) != 0) fail("Cannot size " + name);
}

void LayerReader::applyMetadata(int parentFd, const std::string& name, archive_entry* entry, bool isSymlink) {
  if (::fchownat(parentFd, name.c_str(), static_cast<uid_t>(archive_entry_uid(entry)),
                 static_cast<gid_t>(archive_entry_gid(entry)), AT_SYMLINK_NOFOLLOW) != 0) {
    fail("Cannot set the owner of " + name);
  }
  if (!isSymlink) {
    // After chown, which clears set-user-ID and set-group-ID bits.
    if (::fchmodat(parentFd, name.c_str(), archive_entry_perm(entry) & 07777, 0) != 0) fail("Cannot set the mode of " + name);
    archive_entry_xattr_reset(entry);
    const char* key = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    if (archive_entry_xattr_count(entry) > 0) {
      const UniqueFd node(::openat(parentFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!node) fail("Cannot open " + name);
      const auto procPath = "/proc/self/fd/" + std::to_string(node.get());
      while (archive_entry_xattr_next(entry, &key, &value, &size) == ARCHIVE_OK) {
        if (::setxattr(procPath.c_str(), key, value, size, 0) != 0) fail("Cannot set attribute " + std::string(key) + " of " + name);
      }
    }
  }
  const auto times = timesOf(entry);
  if (::utimensat(parentFd, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) fail("Cannot set the times of " + name);
}

void LayerReader::finish() {
  for (auto it = folderTimes_.rbegin(); it != folderTimes_.rend(); ++it) {
    auto& [components, times] = *it;
    const auto name = components.back();
    components.pop_back();
    try {
      const auto parent = root_.openDirectory(components, false);
      ::utimensat(parent.get(), name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    } catch (const std::system_error&) {
      // A later entry of this layer replaced or removed the folder.
    }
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

LayerApplier::LayerApplier(const std::filesystem::path& root) : root_(root) {}

void LayerApplier::apply(const std::filesystem::path& layerFile, std::string_view mediaType) {
  const auto compression = compressionOf(mediaType);
  const std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  if (compression == Compression::gzip) archive_read_support_filter_gzip(reader.get());
  if (compression == Compression::zstd) archive_read_support_filter_zstd(reader.get());
  if (archive_read_open_filename(reader.get(), layerFile.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "Cannot open layer " + layerFile.string() + ": " + archive_error_string(reader.get()));
  }
  LayerReader layer(root_, reader.get());
  archive_entry* entry = nullptr;
  for (;;) {
    const auto result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
      throw RuntimeError(RuntimeErrorCode::internal, std::string("Damaged layer: ") + archive_error_string(reader.get()));
    }
    try {
      layer.applyEntry(entry);
    } catch (const std::system_error& error) {
      throw RuntimeError(RuntimeErrorCode::internal, std::string("Cannot apply layer: ") + error.what());
    }
  }
  layer.finish();
}

}  // namespace mirn::runtime
