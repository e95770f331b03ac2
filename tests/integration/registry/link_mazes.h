// Layers whose symbolic links make a walker that does not resolve them as the
// kernel does pay far more than the layer's size: in work, or in descriptors.
#pragma once

#include <string>
#include <vector>

#include "registry/tar_writer.h"

namespace mirn::testing {

// Folders d1/d2 and F, a link P to /d1/d2 and a link F/U to /F; at each
// level k below `levels`, the links F/B<k> and F/C<k>, both to
// /P/../F/B<k+1>/U/C<k+1>/U (those of the last level to /F); then the file
// F/B0/f. The kernel takes /P/.. to /d1, which holds no F, so the file lands
// at d1/F/B1/U/C1/U/f after two links; a walker that takes the text as
// written where the kernel finds nothing meets B<k+1> and C<k+1>, each
// again such a link, at every level: 2^levels walks in all.
std::vector<TarEntry> branchingLinksLayer(int levels);

// A folder `depth` levels deep holding a chain of `links` links, each to the
// next by its absolute path, the last dangling, and the file f through the
// first: it lands in the folder the last link names. A walker that holds a
// folder's descriptors for every link it follows needs about depth × links.
std::vector<TarEntry> deepLinkChainLayer(int depth, int links);

// A folder a, and links L0 to L39, each about 4 KB of "a/../" over and
// over ending in the next link's name (L39's in "a"), then `entries`
// whiteouts L0/.wh.none<i>, of names that lie nowhere: resolved afresh for
// each entry, the chain costs some 32,000 lookups an entry.
std::vector<TarEntry> longLinkChainLayer(int entries);

// Where deepLinkChainLayer's file lands, from the root.
std::string deepLinkChainFile(int depth, int links);

}  // namespace mirn::testing
