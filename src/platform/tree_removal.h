// The removal of a whole tree, for folders the engine owns and for trees an
// image unpacked: one removal for all, so that nothing mounted into the tree,
// nor anything a link leads to, is ever removed with it.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace mirn {

struct TreeRemovalOptions {
  // A name in the top folder that goes only once everything else there has
  // gone: while anything else stays, it stays too (and does not count as
  // what stayed).
  std::string last;
  std::stop_token stop;
};

// Removes `name` in the open folder `parentFd` with everything below it,
// without following symbolic links and never into another file system: a
// link at `name` is removed, never followed; a mount point (a folder or file
// on another device or mount than its folder) stays with what it holds. A
// missing entry is no error. An entry the system refuses to remove (an
// immutable file, say) stays, with the folders above it, and the removal
// goes on with the rest; at the end it fails with a std::system_error
// naming, by its path from `shownAs` (the parent's path in messages), the
// first entry that stayed and how many more did. Work goes level by level in
// a loop: the stack and the descriptors of a few levels, however deep the
// tree. A stop requested through the options ends the removal at the next
// entry, leaving the rest, without failing.
void removeTreeIn(int parentFd, const std::string& name, const TreeRemovalOptions& options = {},
                  const std::string& shownAs = {});

// Removes what is at `path` with everything below it, as removeTreeIn does
// from the folder above `path`. Nothing there is no error.
void removeTreeAt(const std::filesystem::path& path, const TreeRemovalOptions& options = {});

}  // namespace mirn
