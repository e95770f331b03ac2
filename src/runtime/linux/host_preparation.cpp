/*
 * Compares the mount table with the unified hierarchy's controller list to detect the hybrid
 * cgroup layout, and on such a host detaches that hierarchy from the engine's view alone. Each
 * preparation step relies on the one before it, so a failed mount step ends the sequence after
 * logging.
 */
#include "runtime/linux/host_preparation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

#include "platform/logger.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kUnifiedHierarchy = "/sys/fs/cgroup/unified";

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool isHybridCgroupLayout(std::string_view mountInfo, std::string_view unifiedControllers) {
  bool tmpfsRoot = false;
  bool unified = false;
  for (const auto& entry : parseMountInfo(mountInfo)) {
    // A later mount on the same point hides an earlier one.
    if (entry.mountPoint == kCgroupRoot) tmpfsRoot = entry.fsType == "tmpfs";
    if (entry.mountPoint == kUnifiedHierarchy) unified = entry.fsType == "cgroup2";
  }
  // An empty or whitespace-only list counts as no controllers, so "\n" gives false and "memory\n"
  // true.
  const bool hasControllers = unifiedControllers.find_first_not_of(" \t\n") != std::string_view::npos;
  return tmpfsRoot && unified && hasControllers;
}

bool seesHybridCgroupLayout() {
  return isHybridCgroupLayout(readTextFile("/proc/self/mountinfo"),
                              readTextFile(std::string(kUnifiedHierarchy) + "/cgroup.controllers"));
}

void prepareHostForContainers() {
  const Logger logger("software.quorvantic.Mirn.Engine", "HostPreparation");
  // A failure here doesn't return, since the cgroup steps below don't depend on it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    logger.error(systemError("Cannot become a child subreaper"));
  }
  if (!seesHybridCgroupLayout()) return;
  // This must come before the two mount changes, which would otherwise alter the namespace shared
  // with the host.
  if (::unshare(CLONE_NEWNS) != 0) {
    logger.error(systemError("Cannot enter a private mount namespace"));
    return;
  }
  // Mounts of the host still reach the engine; its own mounts stay private.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    logger.error(systemError("Cannot make the root mount a slave"));
    return;
  }
  // The root is a slave by now, so this unmount doesn't propagate back to the host. MNT_DETACH
  // lets it succeed even while the hierarchy is busy.
  if (::umount2(kUnifiedHierarchy, MNT_DETACH) != 0) {
    logger.error(systemError("Cannot detach the unified cgroup hierarchy"));
    return;
  }
  logger.info("Hybrid cgroup layout: detached the unified hierarchy in the engine's mount namespace");
}

}  // namespace mirn::runtime
