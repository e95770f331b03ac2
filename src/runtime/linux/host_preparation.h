// Makes the engine process fit to run containers. Runs first in main(),
// before any thread exists: unshare(CLONE_NEWNS) moves only the calling
// thread of a threaded process.
#pragma once

#include <string>
#include <string_view>

namespace mirn::runtime {

// Whether the cgroup hierarchies are in the hybrid v1/v2 layout that crun
// refuses: /sys/fs/cgroup a tmpfs of v1 hierarchies, with a cgroup2 mount at
// /sys/fs/cgroup/unified that holds controllers.
bool isHybridCgroupLayout(std::string_view mountInfo, std::string_view unifiedControllers);

// Whether this process sees the hybrid layout now (so containers would fail).
bool seesHybridCgroupLayout();

// Becomes a child subreaper, so container inits come back to the engine when
// the runtime that forked them exits. On a hybrid host the process moves into
// a private mount namespace (receiving the host's mounts) and detaches the
// unified hierarchy there, so crun sees pure v1 and applies every limit.
// Never throws: what fails is logged, and checkAvailable() reports it.
void prepareHostForContainers();

}  // namespace mirn::runtime
