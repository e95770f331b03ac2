// Opening a file of one's own for writing or appending, when something else
// may have been put in its place: a link is never followed, a FIFO, a device
// or a folder is refused, never waited on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace mirn {

// Opens `path` with `flags` (O_WRONLY or O_RDWR, with O_APPEND, O_CREAT,
// O_EXCL or O_TRUNC as wanted) without blocking and without following a
// link in its last part: a FIFO opens at once or fails (ENXIO) instead of
// waiting for a peer. Answers the descriptor of a regular file, without
// O_NONBLOCK; an open that fails answers none, with errno set. Throws
// NotRegularFileError (file_contents.h) for anything but a regular file, a
// link included ("<path> is a symbolic link, not a regular file").
UniqueFd openRegularFileForWriting(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// openRegularFileForWriting for the entry `name` of the open folder
// `folderFd`; `path` names it in errors.
UniqueFd openRegularFileForWritingIn(int folderFd, const std::string& name, const std::filesystem::path& path,
                                     int flags, mode_t mode = 0644);

// openRegularFileForWriting for appending; `extraFlags` adds O_CREAT,
// O_EXCL, O_TRUNC.
UniqueFd openRegularFileForAppending(const std::filesystem::path& path, int extraFlags = 0, mode_t mode = 0644);

}  // namespace mirn
