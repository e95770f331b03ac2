// Where an engine process keeps its sockets: a folder of its own under the
// temporary folder, named after its process id and the time the process
// started, and the clean-up of the folders of engines that are gone. The
// start time keeps a later engine that gets the same process id (of this
// data root or another) out of an ended engine's folder: the links that
// engine left in its data root never lead to another engine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirn {

class Logger;

// The engine's socket folder and the two sockets in it.
struct SocketPaths {
  std::filesystem::path directory;     // <temporary folder>/mirn-<pid>-<start time>
  std::filesystem::path engineSocket;  // engine.sock, the gRPC server
  std::filesystem::path fdSocket;      // engine-fd.sock, the descriptor-passing server

  static SocketPaths forProcess(const std::filesystem::path& temporaryFolder, pid_t pid);
};

// Socket addresses hold at most 104 bytes here, the terminating NUL included:
// the UTF-8 bytes of `path` plus one must not exceed that.
inline constexpr std::size_t kMaxSocketAddressBytes = 104;
bool fitsSocketAddress(const std::filesystem::path& path);

// When process `pid` started, in clock ticks after the boot (the kernel's
// own figure, unique among the processes of that id); none when it is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Removes the socket folders `mirn-<pid>-<start time>` in `temporaryFolder`
// whose process is gone (signal 0 fails with ESRCH, or the process of that id
// started at another time), and `mirn-<pid>` of older engines whose process is
// gone, and only folders, not links, owned by `owner`: an engine running as
// root must not delete other users' entries. Everything else stays. Never
// fails.
void cleanupStaleSocketDirectories(const std::filesystem::path& temporaryFolder, uid_t owner, const Logger& logger);

// Removes `directory`, an engine's own socket folder, with what it holds,
// when it is a folder (not a link) of `owner` closed to group and others, as
// the start made or accepted it: a folder that failed that test is not the
// engine's to remove. Never fails.
void removeOwnSocketDirectory(const std::filesystem::path& directory, uid_t owner);

}  // namespace mirn
