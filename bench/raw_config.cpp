/*
 * Describes one container through the runtime's own configuration and host settings, lets
 * ociConfig turn both into JSON, and writes the result atomically.
 */
#include "raw_config.h"

#include "platform/atomic_file.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/oci_config.h"

namespace mirn::bench {

void writeRawConfig(const runtime::ContainerHost& host, const std::filesystem::path& work, const std::string& netns,
                    const std::vector<std::string>& args) {
  runtime::ContainerConfiguration configuration;
  configuration.process.args = args;
  configuration.process.env = {"PATH=/usr/local/bin:/bin"};
  configuration.process.capabilities = runtime::defaultContainerCapabilities();
  configuration.hostname = "raw";
  runtime::OciHostSettings settings;
  settings.containerKey = "raw";
  settings.cgroupsPath = runtime::joinCgroupPath(host.engineCgroupParent(), "raw");
  settings.netnsPath = runtime::netnsPath(netns);
  // The init program must be present, as the optional is dereferenced unchecked; raw_floor_prepare
  // tests it before calling.
  settings.initPath = *host.initProgram();
  settings.swapLimitSupported = runtime::swapLimitSupported(host.cgroups());
  // Only the paths of these three files are recorded here; nothing in this function creates them.
  settings.hostsFile = (work / "bundle" / "hosts").string();
  settings.hostnameFile = (work / "bundle" / "hostname").string();
  settings.resolvConfFile = (work / "bundle" / "resolv.conf").string();
  writeFileAtomically(work / "config.json", runtime::ociConfig(configuration, settings).dump());
}

}  // namespace mirn::bench
