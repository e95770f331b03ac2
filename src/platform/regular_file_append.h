// Opening a file of one's own for appending, when something else may have
// been put in its place: a FIFO, a device or a folder is refused, never
// waited on.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/unique_fd.h"

namespace mirn {

// Opens `path` for appending (`extraFlags` adds O_CREAT, O_EXCL, O_TRUNC),
// without blocking: a FIFO opens at once or fails (ENXIO) instead of waiting
// for a reader. Answers the descriptor of a regular file; an open that fails
// answers none, with errno set. Throws NotRegularFileError (file_contents.h)
// for anything but a regular file.
UniqueFd openRegularFileForAppending(const std::filesystem::path& path, int extraFlags = 0, mode_t mode = 0644);

}  // namespace mirn
