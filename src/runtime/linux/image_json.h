// Bounds on the JSON an image is made of (manifests, indexes, configs). It
// comes from a registry, so it is measured before anything reads it whole,
// parses it or walks it: a document past a bound fails the pull instead of
// taking the engine's memory or stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/oci_types.h"

namespace mirn::runtime {

// 4 MiB, as the refusals say.
inline constexpr std::size_t kMaxImageJsonBytes = 4 * 1024 * 1024;
// Far beyond what any manifest, index or config nests.
inline constexpr int kMaxImageJsonDepth = 64;

// Fails with invalidArgument, naming `what`, when `text` is larger than
// kMaxImageJsonBytes or nests arrays and objects deeper than
// kMaxImageJsonDepth.
void checkImageJson(std::string_view text, std::string_view what);

// Fails with invalidArgument, before any download, when `descriptor` declares
// more bytes than an image document may have.
void checkImageJsonSize(const Descriptor& descriptor, std::string_view what);

}  // namespace mirn::runtime
