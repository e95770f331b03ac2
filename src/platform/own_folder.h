// One of the engine's own folders (its data root, its cache folder): the
// folder itself may be reached through links (a home folder behind a link is
// common), so its path is resolved once, when the value is made, and the
// folder is held open. Everything below it is reached from that descriptor
// one part at a time, without following a link and without opening anything
// but folders on the way: a link or a file put at any part below the folder
// fails the operation naming that part ("<path> is a symbolic link, not a
// folder"), and nothing outside the folder is ever made, opened, written,
// renamed or removed through it. Files are regular files only (a link, a
// FIFO, a device is refused unopened or unwaited, as file_contents and
// regular_file_append refuse them).
//
// Paths below the folder are relative ("apps/web-1/mirn-compose.yml"): no
// leading "/", no ".." that leaves the folder. The value is cheap to copy:
// copies share the descriptor, and every call is safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tree_removal.h"
#include "platform/unique_fd.h"

namespace mirn {

// A failure below an own folder: the system's error, with a text that names
// the path and says why, as is ("<path> is a symbolic link, not a folder").
class OwnFolderError : public std::system_error {
 public:
  OwnFolderError(int error, std::string message)
      : std::system_error(error, std::generic_category()), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class OwnFolder {
 public:
  // Resolves `path` (links on the way to it and at it are followed, once),
  // made with its missing parents (mode 0755) when missing and `create`, and
  // opens it. Fails with OwnFolderError naming the path.
  static OwnFolder resolve(const std::filesystem::path& path, bool create = true);

  // The resolved, absolute path: for messages, and for comparisons with
  // paths the kernel reports (a loop device's backing file, a mount point).
  const std::filesystem::path& path() const { return path_; }
  // The folder's descriptor (O_RDONLY | O_DIRECTORY), held as long as a copy
  // of this value is.
  int fd() const { return fd_->get(); }
  // The path of `relative` below the folder, for messages and comparisons.
  std::filesystem::path pathOf(std::string_view relative) const;
  // `path`'s parts below the folder when `path` (absolute, taken as it is
  // written) lies in it; the folder itself has no parts.
  std::optional<std::vector<std::string>> partsOf(const std::filesystem::path& path) const;

  // The folder `relative` as a value of its own (its path this folder's path
  // with `relative`), made with its missing parents (mode 0755) when
  // `create`. Fails with OwnFolderError: ELOOP naming the part that is a
  // link, ENOTDIR naming the part that is no folder, ENOENT naming the
  // missing part.
  OwnFolder folder(std::string_view relative, bool create) const;
  // As folder(), absent when a part is missing.
  std::optional<OwnFolder> folderIfPresent(std::string_view relative) const;

  // Opens the regular file `relative` with `flags` (O_RDONLY, O_WRONLY or
  // O_RDWR, with O_CREAT, O_EXCL, O_TRUNC or O_APPEND as wanted) and `mode`
  // for a file it makes; the folders above it are made when `flags` holds
  // O_CREAT. A link, a FIFO, a device or a folder at the last part throws
  // NotRegularFileError naming it ("<path> is a symbolic link, not a regular
  // file"); a link above it fails as folder() does. Other failures throw
  // OwnFolderError naming the path.
  UniqueFd openFile(std::string_view relative, int flags, mode_t mode = 0644) const;
  // As openFile(), absent when the file or a folder above it is missing.
  std::optional<UniqueFd> openFileIfPresent(std::string_view relative, int flags, mode_t mode = 0644) const;

  // The bytes of the regular file `relative`, of at most `limit` bytes:
  // FileReadError past it ("Cannot read <path>: it is larger than ...").
  std::string readFile(std::string_view relative, std::size_t limit) const;
  // As readFile(), absent when the file or a folder above it is missing.
  std::optional<std::string> readFileIfPresent(std::string_view relative, std::size_t limit) const;

  // Writes `bytes` as the file `relative` so that readers see the old content
  // or the new, even across a crash (replaceFileInFolder: a link or FIFO at
  // the name is replaced, never opened); the folders above it are made.
  void writeFile(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const;

  // Renames `from` to `to`, both below this folder (renameat2 with `flags`,
  // such as RENAME_NOREPLACE): the entry at `from` moves as it is, a link
  // included, and whatever was at `to` is replaced, never followed. The
  // folders above `to` are made. Fails with OwnFolderError naming both.
  void rename(std::string_view from, std::string_view to, unsigned flags = 0) const;

  // The entry `relative` as it is (a link is not followed), absent when it or
  // a folder above it is missing.
  std::optional<struct stat> status(std::string_view relative) const;

  // The names in the folder `relative` ("." and ".." left out), absent when
  // it is missing.
  std::optional<std::vector<std::string>> names(std::string_view relative = {}) const;

  // Removes the entry `relative` that is no folder (a file, a link itself);
  // a missing one is no error. Fails with OwnFolderError naming it.
  void removeFile(std::string_view relative) const;

  // Removes `relative` with everything below it as removeTreeIn does: a link
  // there is removed itself, a mount point found in the tree stays with what
  // it holds, nothing a link leads to is touched. A missing one (or a
  // missing folder above it) is no error; a link above it fails naming it.
  void removeTree(std::string_view relative, const TreeRemovalOptions& options = {}) const;

 private:
  OwnFolder(std::shared_ptr<const UniqueFd> fd, std::filesystem::path path);

  // `relative`'s parts; fails (EINVAL, naming it) for an absolute path or one
  // that leaves the folder.
  std::vector<std::string> partsOfRelative(std::string_view relative) const;
  // The folder of the first `count` of `parts`, opened part by part without
  // following a link, made when `create`; fails naming the part in the way.
  UniqueFd openParts(const std::vector<std::string>& parts, std::size_t count, bool create) const;
  // The same, absent when a part is missing.
  std::optional<UniqueFd> openPartsIfPresent(const std::vector<std::string>& parts, std::size_t count) const;
  std::filesystem::path pathOfParts(const std::vector<std::string>& parts, std::size_t count) const;

  std::shared_ptr<const UniqueFd> fd_;
  std::filesystem::path path_;
};

}  // namespace mirn
