// Folders below a folder the caller trusts, whose entries someone else may
// change at any moment (a container writes into them): every part is opened
// relative to the one above it, without following a symbolic link and without
// opening anything but a folder, so a link or a FIFO placed there is refused,
// never followed or opened, whenever it appears.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn {

// openat2(2), again while the kernel answers EAGAIN (a rename elsewhere
// raced the lookup); O_CLOEXEC is added. Returns the descriptor or -1.
int openAt2(int dirFd, const char* path, std::uint64_t flags, std::uint64_t resolve);

// What a ".." above the top of a path does: refuses the path, or is dropped
// (as the kernel does at a process's root).
enum class AboveTop { refuse, clamp };

// The parts of a relative path: no "", "." or leading "/" parts, ".." taking
// the previous part away. Absent when ".." would leave the top and `above`
// refuses it.
std::optional<std::vector<std::string>> partsBelow(std::string_view path, AboveTop above = AboveTop::refuse);

// The folder `parts` names below `baseFd`, opened O_RDONLY | O_DIRECTORY;
// missing folders are made (mode 0755) when `create`. Fails with
// std::system_error: ELOOP where a part is a symbolic link, ENOTDIR where it
// is no folder, ENOENT where one vanished again while it was made.
UniqueFd openFolderBelow(int baseFd, const std::vector<std::string>& parts, bool create);

// Why an entry had the wrong shape, when a failure of this file or of
// `replaceFileInFolder` says so (a link, something not a folder, a folder
// where a file belongs, an entry that kept vanishing, no free temporary
// name); absent when the file system itself failed.
std::optional<std::string> unfitEntryReason(const std::error_code& error);

}  // namespace mirn
