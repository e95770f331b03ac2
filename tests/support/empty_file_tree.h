// A large tree of empty files, as an unpack an engine left half done holds,
// made quickly: tests of the engine's start over such leftovers need
// hundreds of thousands of entries.
#pragma once

#include <filesystem>
#include <string>

namespace mirn::testing {

// Makes `top` (and its missing parents) holding `folders` folders of
// `filesEach` empty files each; throws std::system_error when a file cannot
// be made.
void makeEmptyFileTree(const std::filesystem::path& top, int folders, int filesEach);

// Makes `top` (and its missing parents) and a chain of `depth` folders below
// it, each named `name` in the one above, holding one folder open at a time:
// deeper than any path the kernel resolves at once.
void makeFolderChain(const std::filesystem::path& top, int depth, const std::string& name);

}  // namespace mirn::testing
