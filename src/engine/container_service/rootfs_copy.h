// A container's own root filesystem: a copy of its image's ext4 snapshot,
// made at the container's first boot and kept from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace mirn {

// Called after each copied data extent with the bytes copied so far. A test
// throws from it to interrupt a copy.
using RootfsCopyProgress = std::function<void(std::uint64_t copiedBytes)>;

// Copies the sparse file `snapshot` to `destination` unless `destination`
// exists, which is then kept as it is. Only the data extents are copied, so
// the holes of the snapshot (most of its size) stay holes. The copy is written
// to `destination` + ".partial" and renamed into place once complete and
// synced, so the final name never names an incomplete copy; a failed copy
// removes the partial file. Returns whether it copied. Throws
// std::system_error.
bool copyRootFilesystem(const std::filesystem::path& snapshot, const std::filesystem::path& destination,
                        const RootfsCopyProgress& afterExtent = {});

}  // namespace mirn
