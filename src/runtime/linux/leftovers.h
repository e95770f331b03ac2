// Removal of what containers leave on the host: for one container when it is
// deleted, and for every container of the engine's namespace when a new
// engine starts after one that crashed. Each step passes over what is
// already gone, so it may run any number of times.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/linux/container_host.h"

namespace mirn::runtime {

// Deletes the runtime's container `ociId` (killing what runs in it), unmounts
// what is mounted in its bundle, removes its network namespace, its leases
// (of `key` when known), its cgroup folders and its bundle. With
// `asLeftover`, each thing found is logged as left behind. A delete that the
// runtime refuses (or that hangs until its deadline) is followed by the kill
// of the container's processes (killContainerProcesses), keeps the bundle
// and, once the rest has gone, throws RuntimeError naming it; the next call
// tries it again. So does a network namespace whose ip did not end.
// `failedDelete`: the
// caller's own delete of it failed so (it may have hung until its deadline),
// and is not tried twice in one teardown.
void removeContainerRemains(const ContainerHost& host, const std::string& ociId,
                            const std::optional<std::string>& key, bool asLeftover,
                            const std::optional<std::string>& failedDelete = std::nullopt);

// Everything of the engine's namespace: the runtime's containers (their
// inits awaited), found in its list and by their bundles (so a list that
// fails still finds them), each tried once, mounts below the engine folder (deepest first), loop
// devices on containers' root filesystems of the data root that nothing
// mounts, network namespaces, leases, cgroup folders and bundles. Logs a
// line for each.
void removeLeftovers(const ContainerHost& host);

// What of the engine's namespace is on the host, one text each:
// "container <id>" (the runtime's), "network namespace <name>", "address
// lease <address>", "mount <path>" (below the engine's folder, as this
// process sees them) and "loop device <device> of <file>" (one attached to a
// container's root filesystem of the data root). What a clean-up reports
// before and after it.
std::vector<std::string> leftoversPresent(const ContainerHost& host);

// The engine's folders that are left empty once its containers are gone:
// its cgroup parent in every hierarchy, the runtime's state folder, the
// bundles folder and <runRoot>/<namespace> itself. A folder that still holds
// something stays. Never waits: while a container is being created, nothing
// is removed (the next engine of the data root sweeps).
void removeEmptyEngineFolders(const ContainerHost& host);

// Whether a loop device's backing file is a container's root filesystem as
// this engine makes them: <dataRoot>/apps/<folder>/containers/<name>/rootfs.ext4,
// whole components only, so a sibling folder that shares the root's name as
// a prefix, or the files of another engine whose root lies deeper, never
// match. `dataRoot` is absolute and normal, its links resolved as the
// kernel resolves a backing file's path.
bool isContainerRootFilesystem(const std::string& backingFile, const std::string& dataRoot);

// Mount points of this process below `folder`, deepest first.
std::vector<std::string> mountsBelow(const std::string& folder);

}  // namespace mirn::runtime
