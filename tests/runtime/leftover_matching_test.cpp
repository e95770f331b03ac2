// Which loop devices the leftover clean-up of one data root takes: only the
// root filesystems its own containers are made on.
#include <gtest/gtest.h>

#include <string>

#include "runtime/linux/leftovers.h"

namespace mirn::runtime {
namespace {

TEST(LeftoverMatching, TakesOnlyTheRootFilesystemsOfItsOwnContainers) {
  struct Case {
    const char* name;
    std::string dataRoot;
    std::string backingFile;
    bool matches;
  };
  // The accepted shape is the data root, then apps, one folder, containers, one folder and
  // rootfs.ext4, with nothing between or after.
  const std::string own = "/data/a/apps/web-1/containers/web/rootfs.ext4";
  // Most refusals differ from that shape in one step. /data/ab begins with the text /data/a but is
  // another folder, and in apps/apps/web-1 the second apps fills the instance's place, leaving
  // web-1 where containers must stand. " (deleted)" is what the kernel appends to the backing
  // file's path once the file is unlinked. An empty root or "/" matches nothing, even where the
  // rest of the path would fit.
  const Case cases[] = {
      {"its container", "/data/a", own, true},
      {"a trailing slash on the root", "/data/a/", own, true},
      {"removed since", "/data/a", own + " (deleted)", true},
      {"a sibling sharing the prefix", "/data/a", "/data/ab/apps/web-1/containers/web/rootfs.ext4", false},
      {"a root nested below", "/data/a", "/data/a/nested/apps/web-1/containers/web/rootfs.ext4", false},
      {"a root named apps nested below", "/data/a", "/data/a/apps/apps/web-1/containers/web/rootfs.ext4", false},
      {"the outer root's files", "/data/a/nested", own, false},
      {"another file of the instance", "/data/a", "/data/a/apps/web-1/containers/web/data.ext4", false},
      {"a file deeper in the container", "/data/a", "/data/a/apps/web-1/containers/web/x/rootfs.ext4", false},
      {"a parent step", "/data/a", "/data/a/apps/../containers/web/rootfs.ext4", false},
      {"an empty folder name", "/data/a", "/data/a/apps//containers/web/rootfs.ext4", false},
      {"a snapshot", "/data/a", "/data/a/images/snapshots/x/snapshot", false},
      {"an empty root", "", own, false},
      {"the file system's root", "/", "/apps/web-1/containers/web/rootfs.ext4", false},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(isContainerRootFilesystem(item.backingFile, item.dataRoot), item.matches) << item.name;
  }
}

}  // namespace
}  // namespace mirn::runtime
