// Removal of what containers leave on the host: for one container when it is
// deleted, and for every container of the engine's namespace when a new
// engine starts after one that crashed. Each step passes over what is
// already gone, so it may run any number of times.
#pragma once

#include <optional>
#include <string>

#include "runtime/linux/container_host.h"

namespace mirn::runtime {

// Deletes the runtime's container `ociId` (killing what runs in it), unmounts
// what is mounted in its bundle, removes its network namespace, its leases
// (of `key` when known), its cgroup folders and its bundle. With
// `asLeftover`, each thing found is logged as left behind.
void removeContainerRemains(const ContainerHost& host, const std::string& ociId,
                            const std::optional<std::string>& key, bool asLeftover);

// Everything of the engine's namespace: the runtime's containers (their
// inits awaited), mounts below the engine folder (deepest first), loop
// devices on files below the data root that nothing mounts, network
// namespaces, leases, cgroup folders and bundles. Logs a line for each.
void removeLeftovers(const ContainerHost& host);

// Mount points of this process below `folder`, deepest first.
std::vector<std::string> mountsBelow(const std::string& folder);

}  // namespace mirn::runtime
