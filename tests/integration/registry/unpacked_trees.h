// Unpacked layers as a comparable listing, and what `umoci unpack` makes of
// the same layers, for tests that hold the project's layer applier against it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirn::testing {

// Every entry below `root`: its path, kind, and a link's target or a file's
// bytes (and its count of names, when it has more than one).
std::set<std::string> treeOf(const std::filesystem::path& root);

// The root filesystem `umoci unpack` makes under `work` of an image of
// uncompressed `layers` (tar archives), written as an OCI layout of its own;
// nothing when umoci fails.
std::optional<std::filesystem::path> umociUnpackLayers(const std::vector<std::string>& layers,
                                                       const std::filesystem::path& work);

}  // namespace mirn::testing
