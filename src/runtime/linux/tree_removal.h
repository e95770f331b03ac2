// The removal of a whole tree by its path, for folders the engine owns: the
// one removal of RootedDirectory::removeTree, so that nothing mounted into
// the tree, nor anything a link leads to, is ever removed with it.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace mirn::runtime {

struct TreeRemovalOptions {
  // A name in the top folder that goes only once everything else there has
  // gone: while anything else stays, it stays too (and does not count as
  // what stayed).
  std::string last;
  std::stop_token stop;
};

// Removes what is at `path` with everything below it, as
// RootedDirectory::removeTree does from the folder above `path` (a link at
// `path` itself is removed, never followed; a mount point stays with what
// it holds; all that can go goes). Nothing there is no error. A failure is
// a std::system_error naming, by its whole path, the first entry that
// stayed and how many more did.
void removeTreeAt(const std::filesystem::path& path, const TreeRemovalOptions& options = {});

}  // namespace mirn::runtime
