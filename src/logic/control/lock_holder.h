// Who holds a data root's lock now (`<data root>/engine.lock`, an flock the
// root's engine takes at the start of its start and keeps for its life).
// The kernel's table of locks names the process that took a lock, which may
// have ended while a child it passed the descriptor to holds it, and names
// the file by a device number that some filesystems (btrfs) give otherwise
// than stat does: the holder is found among the processes that have the very
// file open with the lock on that open file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace mirn::control {

// The lock file of `dataRoot`, opened for reading (never through a link,
// never blocking on a FIFO put in its place); none when there is no regular
// file there.
std::optional<UniqueFd> openLockFile(const std::filesystem::path& dataRoot);

// Whether process `pid` holds the flock on the file `lockFile` has open.
bool holdsLock(pid_t pid, const UniqueFd& lockFile);

// A holder of the lock on the file `lockFile` has open, other than this
// process, held by a pidfd: it was checked again once the pidfd was open, so
// a process id reused meanwhile is never taken for it. None when no process
// holds it. Throws LaunchError when a holder cannot be followed.
std::optional<UniqueFd> lockHolder(const UniqueFd& lockFile);

// The process id of a pidfd's process.
pid_t processIdOf(const UniqueFd& pidfd);

}  // namespace mirn::control
