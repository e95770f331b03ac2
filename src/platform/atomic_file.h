// Replacing a file so that readers see the old content or the new, never a mix,
// even across a crash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace mirn {

// Writes `bytes` to a temporary file in the target's folder, syncs it, renames
// it over `path` and syncs the folder. On failure the target is unchanged, the
// temporary file is gone, and std::system_error says why.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace mirn
