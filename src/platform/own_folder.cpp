/*
 * Reaches entries below one folder through descriptors instead of whole paths. An operation first
 * splits its relative path into parts, then opens the folders above the last part one at a time
 * from the held descriptor, and acts on that last part by name inside the parent it got. The path
 * kept beside the descriptor serves messages and comparisons, while the work below the folder goes
 * through descriptors. Calls share no changing state, as the descriptor and the path stay fixed
 * after construction; the `IfPresent` forms turn only a missing entry into an empty result.
 */
#include "platform/own_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/folder_listing.h"
#include "platform/link_free_folders.h"
#include "platform/regular_file_append.h"

namespace mirn {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failWith(int error, const std::string& what) { throw OwnFolderError(error, what); }

bool isMissing(const std::system_error& error) {
  return error.code() == std::errc::no_such_file_or_directory;
}

// What a failed open of the folder at `path` says: the part in the way named
// as what it is.
[[noreturn]] void failFolder(const std::system_error& error, const fs::path& path) {
  // The cases need no break, because failWith never returns.
  switch (error.code().value()) {
    case ELOOP:
      failWith(ELOOP, path.string() + " is a symbolic link, not a folder");
    case ENOTDIR:
      failWith(ENOTDIR, path.string() + " is not a folder");
    default:
      failWith(error.code().value(), "Cannot open folder " + path.string() + ": " + error.code().message());
  }
}

}  // namespace

// `fd` must already be open on the folder that `path` names. The path is plain text: if the folder
// is renamed later, the descriptor follows it and the path does not.
OwnFolder::OwnFolder(std::shared_ptr<const UniqueFd> fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

OwnFolder OwnFolder::resolve(const fs::path& path, bool create) {
  fs::path resolved;
  try {
    if (create) fs::create_directories(path);
    // canonical fails on a path that does not exist, so a missing folder without `create` ends in
    // the catch below. Its result holds no links and no dot parts, which the part-by-part
    // comparison in partsOf needs.
    resolved = fs::canonical(path);
  } catch (const fs::filesystem_error& error) {
    failWith(error.code().value(), "Cannot open folder " + path.string() + ": " + error.code().message());
  }
  UniqueFd folder(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) failWith(errno, "Cannot open folder " + path.string() + ": " + std::generic_category().message(errno));
  return OwnFolder(std::make_shared<const UniqueFd>(std::move(folder)), std::move(resolved));
}

fs::path OwnFolder::pathOf(std::string_view relative) const {
  fs::path whole = path_;
  for (const std::string& part : partsOfRelative(relative)) whole /= part;
  return whole;
}

std::optional<std::vector<std::string>> OwnFolder::partsOf(const fs::path& path) const {
  // Normalising works on the text alone and never looks at the disk. Below /data/engine, the path
  // /data/engine/apps/../cache/x gives the parts cache and x.
  const fs::path normal = path.lexically_normal();
  auto inner = normal.begin();
  for (const fs::path& part : path_) {
    // Whole parts are compared, not characters, so /data/engine2 does not count as lying in
    // /data/engine.
    if (inner == normal.end() || *inner != part) return std::nullopt;
    ++inner;
  }
  std::vector<std::string> parts;
  for (; inner != normal.end(); ++inner) {
    // A path written with a trailing slash ends in an empty part, which names no entry.
    if (!inner->empty()) parts.push_back(inner->string());
  }
  return parts;
}

std::vector<std::string> OwnFolder::partsOfRelative(std::string_view relative) const {
  std::optional<std::vector<std::string>> parts;
  // A leading slash leaves `parts` empty, so an absolute path fails with the same EINVAL as one
  // that leaves the folder.
  if (!relative.starts_with('/')) parts = partsBelow(relative);
  if (!parts) failWith(EINVAL, "The path " + std::string(relative) + " leaves the folder " + path_.string());
  return std::move(*parts);
}

// Joins text only and opens nothing. `count` must not exceed the number of parts, as it is not
// checked here.
fs::path OwnFolder::pathOfParts(const std::vector<std::string>& parts, std::size_t count) const {
  fs::path whole = path_;
  for (std::size_t index = 0; index < count; ++index) whole /= parts[index];
  return whole;
}

UniqueFd OwnFolder::openParts(const std::vector<std::string>& parts, std::size_t count, bool create) const {
  // Starting from a descriptor of its own lets the result be closed without touching the shared
  // one, also when `count` is 0 and the loop does not run.
  UniqueFd current = openFolderBelow(fd(), {}, false);
  for (std::size_t index = 0; index < count; ++index) {
    try {
      // One part per call ties a failure to a single part: with apps and web-1, a failure at index
      // 1 is reported for the path ending in apps/web-1. The parent's descriptor is replaced only
      // after the call returns, so it stays open while the child is opened.
      current = openFolderBelow(current.get(), {parts[index]}, create);
    } catch (const std::system_error& error) {
      failFolder(error, pathOfParts(parts, index + 1));
    }
  }
  return current;
}

std::optional<UniqueFd> OwnFolder::openPartsIfPresent(const std::vector<std::string>& parts,
                                                      std::size_t count) const {
  try {
    return openParts(parts, count, false);
  } catch (const std::system_error& error) {
    // Only ENOENT means absent. A link or a file in the way still throws, so callers cannot
    // mistake a blocked path for a missing one.
    if (isMissing(error)) return std::nullopt;
    throw;
  }
}

OwnFolder OwnFolder::folder(std::string_view relative, bool create) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  // The new value holds a descriptor of its own, so it stays usable after this one is gone.
  return OwnFolder(std::make_shared<const UniqueFd>(openParts(parts, parts.size(), create)),
                   pathOfParts(parts, parts.size()));
}

std::optional<OwnFolder> OwnFolder::folderIfPresent(std::string_view relative) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  std::optional<UniqueFd> folder = openPartsIfPresent(parts, parts.size());
  if (!folder) return std::nullopt;
  return OwnFolder(std::make_shared<const UniqueFd>(std::move(*folder)), pathOfParts(parts, parts.size()));
}

UniqueFd OwnFolder::openFile(std::string_view relative, int flags, mode_t mode) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  const fs::path path = pathOfParts(parts, parts.size());
  // Without parts there is no last name to open, and `parts.size() - 1` below would wrap around.
  // The other methods that work on a last name rule this case out first too.
  if (parts.empty()) failWith(EISDIR, path.string() + " is a folder, not a regular file");
  const UniqueFd parent = openParts(parts, parts.size() - 1, (flags & O_CREAT) != 0);
  // O_RDONLY is 0, so it cannot be tested as a bit; the access mode has to be masked out and
  // compared.
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return openRegularFileForReadingIn(parent.get(), parts.back(), path, FileLinks::refuse);
  }
  UniqueFd file = openRegularFileForWritingIn(parent.get(), parts.back(), path, flags, mode);
  // An empty descriptor stands for a plain system failure with its reason in errno; an entry of
  // the wrong kind has already thrown.
  if (!file) failWith(errno, "Cannot open " + path.string() + ": " + std::generic_category().message(errno));
  return file;
}

std::optional<UniqueFd> OwnFolder::openFileIfPresent(std::string_view relative, int flags, mode_t mode) const {
  try {
    return openFile(relative, flags, mode);
  } catch (const std::system_error& error) {
    if (isMissing(error)) return std::nullopt;
    throw;
  }
}

std::string OwnFolder::readFile(std::string_view relative, std::size_t limit) const {
  const UniqueFd file = openFile(relative, O_RDONLY);
  const fs::path path = pathOf(relative);
  std::optional<std::string> contents = readOpenFileUpTo(file.get(), path, limit);
  // No contents here means the file is longer than `limit`, not that it is empty; an empty file
  // gives an empty string.
  if (!contents) {
    throw FileReadError(path, std::make_error_code(std::errc::file_too_large),
                        "it is larger than " + std::to_string(limit) + " bytes");
  }
  return std::move(*contents);
}

std::optional<std::string> OwnFolder::readFileIfPresent(std::string_view relative, std::size_t limit) const {
  try {
    return readFile(relative, limit);
  } catch (const std::system_error& error) {
    if (isMissing(error)) return std::nullopt;
    throw;
  }
}

void OwnFolder::writeFile(std::string_view relative, std::string_view bytes, mode_t mode) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  const fs::path path = pathOfParts(parts, parts.size());
  if (parts.empty()) failWith(EISDIR, "Cannot write " + path.string() + ": it is a folder");
  // Folders made here stay even when the write below fails.
  const UniqueFd parent = openParts(parts, parts.size() - 1, true);
  try {
    replaceFileInFolder(parent.get(), parts.back(), bytes, mode);
  } catch (const std::system_error& error) {
    const std::optional<std::string> reason = unfitEntryReason(error.code());
    // The error keeps its number, and only its text changes when there is a clearer reason for the
    // entry in the way.
    failWith(error.code().value(), "Cannot write " + path.string() + ": " + reason.value_or(error.code().message()));
  }
}

void OwnFolder::rename(std::string_view from, std::string_view to, unsigned flags) const {
  const std::vector<std::string> fromParts = partsOfRelative(from);
  const std::vector<std::string> toParts = partsOfRelative(to);
  const fs::path fromPath = pathOfParts(fromParts, fromParts.size());
  const fs::path toPath = pathOfParts(toParts, toParts.size());
  if (fromParts.empty() || toParts.empty()) {
    failWith(EINVAL, "Cannot rename " + fromPath.string() + " to " + toPath.string() + ": one of them is the folder itself");
  }
  // The source's folder is opened first, so when it is missing no folders are made for the target.
  // A missing last entry shows only at the rename itself, after they were made.
  const UniqueFd fromFolder = openParts(fromParts, fromParts.size() - 1, false);
  const UniqueFd toFolder = openParts(toParts, toParts.size() - 1, true);
  if (::renameat2(fromFolder.get(), fromParts.back().c_str(), toFolder.get(), toParts.back().c_str(), flags) != 0) {
    // Building the message may change errno, so it is saved first.
    const int error = errno;
    failWith(error, "Cannot rename " + fromPath.string() + " to " + toPath.string() + ": " +
                    std::generic_category().message(error));
  }
}

std::optional<struct stat> OwnFolder::status(std::string_view relative) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  struct stat status{};
  if (parts.empty()) {
    // The folder itself has no parent descriptor to look it up from, so its own is asked.
    if (::fstat(fd(), &status) != 0) failWith(errno, "Cannot look at " + path_.string());
    return status;
  }
  const std::optional<UniqueFd> parent = openPartsIfPresent(parts, parts.size() - 1);
  if (!parent) return std::nullopt;
  // The entry can be missing even though its parent was found, so ENOENT is treated as absent here
  // as well.
  if (::fstatat(parent->get(), parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    failWith(errno, "Cannot look at " + pathOfParts(parts, parts.size()).string());
  }
  return status;
}

std::optional<std::vector<std::string>> OwnFolder::names(std::string_view relative) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  // Every part is opened as a folder here, the last included, so a file or a link at `relative`
  // throws instead of giving an empty result.
  const std::optional<UniqueFd> folder = openPartsIfPresent(parts, parts.size());
  if (!folder) return std::nullopt;
  return namesIn(folder->get(), pathOfParts(parts, parts.size()).string());
}

void OwnFolder::removeFile(std::string_view relative) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  const fs::path path = pathOfParts(parts, parts.size());
  if (parts.empty()) failWith(EISDIR, "Cannot remove " + path.string() + ": it is a folder");
  const std::optional<UniqueFd> parent = openPartsIfPresent(parts, parts.size() - 1);
  if (!parent) return;
  // Flags of 0 make unlinkat refuse a folder. ENOENT is accepted, as the entry may be missing or
  // removed by someone else meanwhile.
  if (::unlinkat(parent->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
    failWith(errno, "Cannot remove " + path.string() + ": " + std::generic_category().message(errno));
  }
}

void OwnFolder::removeTree(std::string_view relative, const TreeRemovalOptions& options) const {
  const std::vector<std::string> parts = partsOfRelative(relative);
  if (parts.empty()) failWith(EINVAL, "Cannot remove " + path_.string() + " as a tree below itself");
  const std::optional<UniqueFd> parent = openPartsIfPresent(parts, parts.size() - 1);
  if (!parent) return;
  // The last argument is the path of the parent, matching the descriptor passed first, and not
  // that of the tree.
  removeTreeIn(parent->get(), parts.back(), options, pathOfParts(parts, parts.size() - 1).string());
}

}  // namespace mirn
