// The parts of a container's start that depend on nothing but their inputs:
// the user it runs as, and the sibling addresses written into its
// environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "models/container_config.h"
#include "runtime/container.h"

namespace mirn {

// "UID" or "UID:GID" of decimal 32-bit numbers; empty pieces between colons
// are dropped ("1000:" and ":1000" are 1000:1000), and without a GID it is the
// UID. Anything else (no part at all, a name, a third number) fails with
// ContainerError::invalidUserFormat of `text`.
runtime::ProcessUser parseContainerUser(const std::string& text);

// Writes the addresses of the instance's containers into `value`: a
// container's name after "://" or "@" and before ":" or "/" becomes its
// address, and so does a value that is exactly the name. Containers without
// an address in `addresses` (keyed "<instance id>-<name>") are left alone.
std::string substituteContainerAddresses(std::string value, const std::vector<ContainerConfig>& containers,
                                         const std::string& instanceId,
                                         const std::map<std::string, std::string>& addresses);

}  // namespace mirn
