// The OCI bundle's config.json for a container, as a pure function of its
// configuration and of what the host offers; and the texts of the files the
// bundle lends the container (/etc/hosts, /etc/hostname, /etc/resolv.conf),
// so that the container's own root filesystem is not written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/container.h"

namespace mirn::runtime {

// The annotation that carries the container key in config.json.
inline constexpr const char* kContainerKeyAnnotation = "software.quorvantic.mirn.container-key";

// The usual container capability set: enough for images that change owners
// and drop to another user, far from all of root's.
const std::vector<std::string>& defaultContainerCapabilities();

struct OciHostSettings {
  std::string containerKey;
  std::string cgroupsPath;
  std::optional<std::string> netnsPath;  // absent: no network namespace of its own
  std::string initPath;                  // catatonit, bind-mounted read-only at /.init
  bool swapLimitSupported = false;       // memory.memsw.limit_in_bytes exists
  std::uint64_t openFilesLimit = 1024;   // the engine's own hard limit
  std::string hostsFile;                 // bundle files lent to the container
  std::string hostnameFile;
  std::string resolvConfFile;
};

// The CFS quota for `cpus` over a period of 100000 µs: at least 1000.
std::int64_t cpuQuotaFor(double cpus);

nlohmann::json ociConfig(const ContainerConfiguration& configuration, const OciHostSettings& host);

// /etc/hosts: the entries given, then the container's own address (if any)
// with its host name.
std::string hostsFileText(const std::vector<HostEntry>& entries, const std::optional<std::string>& ownAddress,
                          const std::string& hostname);

// The host's resolv.conf without loopback name servers, which mean nothing
// inside the container's network namespace.
std::string containerResolvConf(std::string_view hostResolvConf);

}  // namespace mirn::runtime
