// The longest path a folder tree holds, measured as the tree lies.
#pragma once

#include <cstddef>
#include <stop_token>

namespace mirn::runtime {

// The length of the longest path below the open folder `rootFd`, "/" and all
// ("/a/b" is 4), of anything it holds: every folder is listed, each opened
// from the root without following a link. A folder whose own path is
// PATH_MAX bytes or longer is not looked into: its length says enough. A
// requested stop ends the measure at the next folder with kUnpackStopped.
std::size_t longestPathBelow(int rootFd, std::stop_token stop = {});

}  // namespace mirn::runtime
