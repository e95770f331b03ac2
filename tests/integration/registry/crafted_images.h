// Images pushed with the uploader: layers that tools refuse or normalise, and
// indexes of several platforms.
#pragma once

#include <string>

#include "runtime/oci_types.h"

namespace mirn::testing {

// A platform that is not this machine's.
runtime::Platform otherPlatform();

// Repositories pushed to the registry at `host`, each tagged "latest":
// "truncated" (a gzip layer cut in the middle of a file),
// "escape" (names with "..", absolute names, and paths through symbolic links
//   that point out of the root, each ending in `escapeToken`),
// "special" (a device node, a hard link, a symbolic link, an xattr, owners),
// "multi-arch" (an OCI index of the host and another platform; platform.txt
//   says "host" or "other"), "other-only" (an index without the host),
// "docker-list" (a Docker manifest list of the host and another platform),
// "tampered" (one layer of its own, for a test to damage in storage).
void pushCraftedImages(const std::string& host, const std::string& escapeToken);

}  // namespace mirn::testing
