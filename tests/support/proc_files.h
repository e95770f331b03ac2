// Reading the files of /proc that belong to other processes. Such a file goes
// with its process: a process may end between a scan's listing and the open
// of its file, and between the open and the read (which then fails with
// ESRCH, and a read through std::istreambuf_iterator throws). Every reader
// here takes either as "that process is gone", as the engine's own readers do.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::testing {

// The ids of the processes there are now (the numbered folders of /proc).
std::vector<pid_t> processIds();

// The file `path` below /proc/<pid>/, open; an empty descriptor when its
// process is gone.
UniqueFd openProcFile(const std::filesystem::path& path);

// The text of `file`, opened by openProcFile from `path`; none when its
// process is gone, also when it ended after the open. Any other failure
// throws.
std::optional<std::string> procFileText(const UniqueFd& file, const std::filesystem::path& path);

// Both at once.
std::optional<std::string> procFileText(const std::filesystem::path& path);

// The value of the "<name>:" line of /proc/<pid>/status, blanks before it
// left out; none when the process is gone or has no such line.
std::optional<std::string> statusField(pid_t pid, const std::string& name);

}  // namespace mirn::testing
