// Replacing a file so that readers see the old content or the new, never a mix,
// even across a crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirn {

// Writes `bytes` to a temporary file in the target's folder, syncs it, renames
// it over `path` and syncs the folder. On failure the target is unchanged, the
// temporary file is gone, and std::system_error says why.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The same for the entry `name` of an open folder whose entries others may
// change (a container's volume): the temporary file is made under a random
// name with O_EXCL | O_NOFOLLOW, and whatever was at `name` (a link, a FIFO)
// is replaced by the rename, never opened. A regular file it replaces hands
// its owner and permission bits on; otherwise the file gets `mode`. A folder
// at `name` fails with EISDIR, and the temporary file is gone.
void replaceFileInFolder(int folderFd, const std::string& name, std::string_view bytes, mode_t mode = 0644);

// Removes the temporary files that writes of `path` cut short by a killed
// process left in its folder: regular files named as writeFileAtomically
// names them (".<file name>.tmp-" and six letters or digits), nothing else.
// The folder is not entered when it is a link, and a link or any other kind
// of file of that name is left. Returns how many were removed; a folder that
// cannot be opened has none.
std::size_t removeAbandonedTemporaryFiles(const std::filesystem::path& path);

// The same for the file `name` in the open folder `folderFd` (as
// replaceFileInFolder names its temporary files too).
std::size_t removeAbandonedTemporaryFilesIn(int folderFd, const std::string& name);

}  // namespace mirn
