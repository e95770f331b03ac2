// Ending what runs in a container that the OCI runtime could not delete (its
// delete failed or hung), without the runtime: a live engine signals the init,
// its own child, itself; an engine process that came after the one that made
// the container (the sweep at a start, the crash clean-up) has no such child
// and ends the container's processes through their cgroup.
#pragma once

#include <string>

#include "runtime/linux/container_host.h"

namespace mirn::runtime {

// Kills every process of container `ociId`: those in its cgroup, in every
// hierarchy. The cgroup is the one the runtime's recorded init is in, when
// that process still runs in a cgroup of this engine's namespace named after
// the container, else the one this host would give it. Each process is held
// by a pidfd before it is checked and signalled, so a pid that another
// process took meanwhile is never signalled. Waits for their end, at most
// ten seconds; answers whether none is left.
bool killContainerProcesses(const ContainerHost& host, const std::string& ociId);

}  // namespace mirn::runtime
