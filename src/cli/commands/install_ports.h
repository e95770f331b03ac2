// Host ports of a new instance: the `-p containerPort:hostPort` texts of
// `catalog install`, or free ports drawn for `--random-port`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logic/port_allocator.h"

namespace mirn {
class MirnCompose;
}

namespace mirn::cli {

using PortOverrides = std::map<std::string, std::int32_t>;

// Every port of every service whose container port a text names gets that
// text's host port; a later text replaces an earlier one. Throws UsageError
// for a malformed text, a host port outside 1-65535 and a container port no
// service exposes.
PortOverrides parsePortOverrides(const std::vector<std::string>& texts, const MirnCompose& compose);

// The services' ports as the allocator takes them, services in name order.
std::vector<ServicePorts> randomPortRequest(const MirnCompose& compose);

}  // namespace mirn::cli
