// The config.json the raw crun floor (raw_crun_cycle.sh) runs: the Linux
// runtime's own, for a bundle in <work>/bundle, so the floor boots the same
// container (init, capabilities, cgroup, network namespace) by hand.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirn::runtime {
class ContainerHost;
}

namespace mirn::bench {

// Writes <work>/config.json for a container running `args` in the network
// namespace `netns`, in the cgroup <host's engine cgroup parent>/raw.
void writeRawConfig(const runtime::ContainerHost& host, const std::filesystem::path& work, const std::string& netns,
                    const std::vector<std::string>& args);

}  // namespace mirn::bench
