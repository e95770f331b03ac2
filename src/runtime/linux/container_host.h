// What every container of one engine shares: the tools found on the host,
// the engine's namespace on it, the cgroup layout, the address leases and
// the names derived from a container key. The engine's namespace is 8 hex
// digits of the SHA-256 of its absolute data root, so engines of other data
// roots never touch each other's containers.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "runtime/linux/bridge_network.h"
#include "runtime/linux/cgroups.h"
#include "runtime/linux/ip_leases.h"
#include "runtime/linux/oci_runtime_cli.h"
#include "runtime/linux/program_calls.h"

namespace mirn::runtime {

struct LinuxRuntimeOptions {
  // Where crun (or runc), catatonit and ip are looked up.
  std::string searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Forces one OCI runtime; by default crun, else runc.
  std::optional<OciRuntimeKind> ociRuntime;
  std::string bridgeName = "mirn0";
  std::vector<Ipv4Subnet> subnets = defaultBridgeSubnets();
  // How long one call of the OCI runtime or of ip may take before it is
  // killed and fails (ProgramCalls).
  std::chrono::milliseconds runtimeCallDeadline = kDefaultRuntimeCallDeadline;
  // How long a stop waits after SIGTERM before it kills.
  std::chrono::milliseconds stopGrace{10000};
  // How long after a stop a process's output pumps wait for their readers;
  // none: the pumps' own grace.
  std::optional<std::chrono::milliseconds> outputDrainGrace;
  // Shared by the engines of the host: leases, the network lock, and one
  // folder per engine namespace.
  std::string runRoot = "/run/mirn";
};

class ContainerHost {
 public:
  ContainerHost(const std::string& dataRoot, LinuxRuntimeOptions options);

  const LinuxRuntimeOptions& options() const { return options_; }
  const std::string& dataRoot() const { return dataRoot_; }
  // The data root with every link on its way resolved, once, when the host
  // was made (as the engine's folders are): what the kernel reports of the
  // files below it (a loop device's backing file) is compared with this.
  const std::string& resolvedDataRoot() const { return resolvedDataRoot_; }
  const std::string& engineNamespace() const { return engineNamespace_; }
  // The first 8 hex digits of the SHA-256 of the absolute data root: the
  // engine's folder, network namespaces, veths and leases carry it.
  static std::string engineNamespaceFor(const std::string& dataRoot);
  // Every call of the OCI runtime and of ip goes through these.
  const ProgramCalls& programCalls() const { return programCalls_; }
  const std::optional<OciRuntimeCli>& ociRuntime() const { return ociRuntime_; }
  // The OCI runtime's version line, asked once.
  const std::string& ociRuntimeVersion() const { return ociRuntimeVersion_; }
  const std::optional<std::string>& initProgram() const { return initProgram_; }
  const std::optional<std::string>& ipTool() const { return ipTool_; }
  const CgroupLayout& cgroups() const { return cgroups_; }
  const std::set<std::string>& cgroupFoldersAtStart() const { return cgroupFoldersAtStart_; }
  const IpLeases& leases() const { return leases_; }
  const Logger& logger() const { return logger_; }
  // Held shared while the runtime creates a container's cgroup (it makes
  // missing parents) and exclusively while empty parents are removed, so a
  // removal never takes a parent from under a creation.
  std::shared_mutex& cgroupParents() const { return cgroupParents_; }

  // <runRoot>/<namespace>: everything of this engine below the run root.
  std::string engineFolder() const;
  std::string bundlesFolder() const;
  std::string networkLockPath() const;

  // "m" and 20 hex digits of the SHA-256 of the key: keys run to 100
  // characters and may hold characters the runtime refuses, and socket paths
  // in the bundle must stay short.
  static std::string ociIdFor(const std::string& key);
  std::string bundleFor(const std::string& ociId) const;
  std::string netnsNameFor(const std::string& ociId) const;
  // 15 characters at most, unique across engines.
  std::string vethNameFor(const std::string& ociId) const;
  // Below the engine's own cgroup, so containers count within its limits.
  std::string engineCgroupParent() const;
  std::string cgroupPathFor(const std::string& ociId) const;

 private:
  LinuxRuntimeOptions options_;
  std::string dataRoot_;
  std::string resolvedDataRoot_;
  std::string engineNamespace_;
  ProgramCalls programCalls_;
  std::optional<OciRuntimeCli> ociRuntime_;
  std::string ociRuntimeVersion_;
  std::optional<std::string> initProgram_;
  std::optional<std::string> ipTool_;
  CgroupLayout cgroups_;
  std::set<std::string> cgroupFoldersAtStart_;
  IpLeases leases_;
  Logger logger_;
  mutable std::shared_mutex cgroupParents_;
};

// The hex digits of the SHA-256 of `text`.
std::string sha256Hex(const std::string& text);

}  // namespace mirn::runtime
