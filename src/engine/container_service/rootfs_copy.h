// A container's own root filesystem: a copy of its image's ext4 snapshot,
// made at the container's first boot and kept from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/own_folder.h"
#include "platform/unique_fd.h"

namespace mirn {

// Called after each copied data extent with the bytes copied so far. A test
// throws from it to interrupt a copy.
using RootfsCopyProgress = std::function<void(std::uint64_t copiedBytes)>;

// Copies the sparse file open as `in` (its path `snapshot`, for messages) to
// the file `name` of `folder` unless
// something is at that name (a link included), which is then kept as it is.
// Only the data extents are copied, so the holes of the snapshot (most of its
// size) stay holes. The copy is written to `name` + ".partial" and renamed
// into place once complete and synced, so the final name never names an
// incomplete copy; a failed copy removes the partial file. Both names are
// reached from the folder's descriptor, never through a link. Returns whether
// it copied. Throws std::system_error.
bool copyRootFilesystem(const UniqueFd& in, const std::filesystem::path& snapshot, const OwnFolder& folder,
                        const std::string& name, const RootfsCopyProgress& afterExtent = {});

}  // namespace mirn
