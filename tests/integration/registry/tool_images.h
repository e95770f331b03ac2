// Images built with umoci from busybox-static and pushed with skopeo, as a
// user's tools would make them.
#pragma once

#include <string>

namespace mirn::testing {

// Repositories pushed to the registry at `host`, each tagged "latest":
// "multi" (OCI, two layers: the second removes etc/removed.txt, makes opaque/
// opaque after writing opaque/own-before.txt, and adds added/new.txt),
// "multi-v2s2" (the same as a Docker v2 manifest) and "multi-zstd" (zstd
// layers).
void pushToolImages(const std::string& host);

}  // namespace mirn::testing
