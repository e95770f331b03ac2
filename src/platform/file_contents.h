// Reading a whole file, of the regular kind only.
//
// Every read opens its file without blocking and takes it only when it is a
// regular file: a FIFO would hold the open (and the read) until a writer
// came, a device may never end, and neither is ever one of our own files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn {

// A file that is there but is not a regular file: a folder, a FIFO, a
// socket, a device, or a link to one (a link itself, where links are not
// followed). Its text names the file and its kind:
// "<path> is a FIFO, not a regular file".
class NotRegularFileError : public std::filesystem::filesystem_error {
 public:
  NotRegularFileError(const std::filesystem::path& path, mode_t mode);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A file that could not be read: missing, a link loop, larger than the
// reader's bound, an I/O error. Its code is the system's error (file_too_large
// for the bound) and its text names the file and the reason:
// "Cannot read <path>: Too many levels of symbolic links", or "Cannot read
// <path>: it is larger than <bound> bytes".
class FileReadError : public std::filesystem::filesystem_error {
 public:
  FileReadError(const std::filesystem::path& path, std::error_code error, const std::string& reason);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Whether a file's link is followed: `refuse` fails on a link (ELOOP) where
// the file itself must be the one named.
enum class FileLinks { follow, refuse };

// The bytes of the regular file at `path`. Throws NotRegularFileError, or
// FileReadError with the system's error (for example "No such file or
// directory") and the path.
std::string readFileContents(const std::filesystem::path& path);

// As readFileContents, for a file that holds at most `limit` bytes: a larger
// one fails with a FileReadError of "File too large" that names the bound,
// and is never read past its first `limit` + 1 bytes.
std::string readFileContents(const std::filesystem::path& path, std::size_t limit,
                             FileLinks links = FileLinks::follow);

// The regular file's bytes when it holds at most `limit` of them, else
// nothing; a larger file is never read past its first `limit` + 1 bytes.
// Fails as readFileContents does.
std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit,
                                        FileLinks links = FileLinks::follow);

// As readFileUpTo, for a file already open as `descriptor` and known to be
// regular; `path` only names it in errors.
std::optional<std::string> readOpenFileUpTo(int descriptor, const std::filesystem::path& path, std::size_t limit);

// Opens `path` for reading without blocking and answers it only when it is a
// regular file; fails as readFileContents does. For readers that read it
// their own way.
UniqueFd openRegularFileForReading(const std::filesystem::path& path, FileLinks links = FileLinks::follow);

// openRegularFileForReading for the entry `name` of the open folder
// `folderFd`; `path` names it in errors.
UniqueFd openRegularFileForReadingIn(int folderFd, const std::string& name, const std::filesystem::path& path,
                                     FileLinks links = FileLinks::follow);

// What kind of file `mode` says, for errors: "a folder", "a FIFO", ...
std::string fileKind(mode_t mode);

}  // namespace mirn
