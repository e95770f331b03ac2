// The engine's own folders, resolved once when the engine starts: the data
// root (instances, images, snapshots, migrations) and the cache folder
// (container logs). Either may be reached through links, which are followed
// here only; from then on the engine reaches what lies below them through
// these values, never by a path it builds, so a link put below them is
// refused, not followed, and every comparison with a path the kernel reports
// uses the resolved path.
#pragma once

#include "platform/own_folder.h"

namespace mirn {

struct EngineFolders {
  OwnFolder data;
  OwnFolder cache;

  // The data root as the engine's start resolved it (it takes the root's
  // lock first) with "software.quorvantic.Mirn" in the user's cache folder,
  // resolved now and made when missing. Fails with std::system_error naming
  // the folder.
  static EngineFolders resolve(OwnFolder dataRoot);
};

}  // namespace mirn
