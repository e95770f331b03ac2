#include "runtime/linux/leftovers.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/path_component.h"
#include "runtime/errors.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/container_kill.h"
#include "runtime/linux/loop_mount.h"
#include "runtime/linux/mount_table.h"
#include "platform/tree_removal.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;

bool isBelow(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder.ends_with('/') ? folder : folder + "/");
}

// A leftover's mount that is busy is detached lazily: no engine holds it any
// more. A container's own teardown leaves a busy one in place, and its
// folder with it, so that the failure is seen and tried again.
void unmountAll(const ContainerHost& host, const std::string& folder, bool asLeftover) {
  for (const auto& mountPoint : mountsBelow(folder)) {
    if (::umount2(mountPoint.c_str(), 0) != 0 && (!asLeftover || ::umount2(mountPoint.c_str(), MNT_DETACH) != 0)) {
      continue;
    }
    if (asLeftover) host.logger().info("Removed leftover mount " + mountPoint);
  }
}

// An init of another engine process is not our child: wait until it is gone
// or a zombie, at most a few seconds.
void awaitForeignExit(pid_t pid) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string status = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = status.rfind(')');
    if (status.empty() || (close != std::string::npos && status.substr(close + 2, 1) == "Z")) return;
    std::this_thread::sleep_for(5ms);
  }
}

// One leftover that cannot wholly go keeps none of the others.
void removeRemainsOrLog(const ContainerHost& host, const std::string& ociId) {
  try {
    removeContainerRemains(host, ociId, std::nullopt, true);
  } catch (const std::exception& error) {
    host.logger().error(error.what());
  }
}

std::vector<std::string> childrenOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void removeEmptyEngineFolders(const ContainerHost& host) {
  {
    // A runtime call holds the lock while the OCI runtime makes a container,
    // which takes as long as the runtime does (or for ever): the engine's end
    // never waits for it. A container being made fills these folders anyway.
    const std::unique_lock lock(host.cgroupParents(), std::try_to_lock);
    if (!lock.owns_lock()) {
      host.logger().info("A container is being created; the engine's empty folders are left for the next engine");
      return;
    }
    removeEmptyCgroups(host.cgroups(), host.engineCgroupParent(), host.cgroupFoldersAtStart());
  }
  std::vector<std::string> folders{host.bundlesFolder()};
  if (host.ociRuntime()) folders.push_back(host.ociRuntime()->stateRoot());
  folders.push_back(host.engineFolder());
  for (const std::string& folder : folders) {
    // rmdir removes only an empty folder, and never follows a link.
    if (::rmdir(folder.c_str()) == 0) host.logger().debug("Removed empty folder " + folder);
  }
}

bool isContainerRootFilesystem(const std::string& backingFile, const std::string& dataRoot) {
  if (dataRoot.empty() || dataRoot == "/") return false;
  std::string_view path = backingFile;
  // The kernel marks a backing file that was removed since.
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
  const std::string root = dataRoot.ends_with('/') ? dataRoot : dataRoot + "/";
  if (!path.starts_with(root)) return false;
  path.remove_prefix(root.size());
  // Exactly apps/<folder>/containers/<name>/rootfs.ext4.
  std::vector<std::string_view> components;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
    components.push_back(path.substr(0, slash));
  }
  components.push_back(path);
  return components.size() == 5 && components[0] == "apps" && isSinglePathComponent(components[1]) &&
         components[2] == "containers" && isSinglePathComponent(components[3]) && components[4] == "rootfs.ext4";
}

std::vector<std::string> mountsBelow(const std::string& folder) {
  std::vector<std::string> mountPoints;
  for (const auto& entry : parseMountInfo(readTextFile("/proc/self/mountinfo"))) {
    if (isBelow(entry.mountPoint, folder)) mountPoints.push_back(entry.mountPoint);
  }
  // Deepest first; a later mount on the same point comes off first.
  std::reverse(mountPoints.begin(), mountPoints.end());
  std::stable_sort(mountPoints.begin(), mountPoints.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return mountPoints;
}

void removeContainerRemains(const ContainerHost& host, const std::string& ociId,
                            const std::optional<std::string>& key, bool asLeftover,
                            const std::optional<std::string>& failedDelete) {
  const auto note = [&](const std::string& what) {
    if (asLeftover) host.logger().info("Removed leftover " + what);
  };
  // The runtime's delete that failed, named: the container stays in the
  // runtime's list, and its bundle with it, for the next try.
  std::optional<std::string> undeleted;
  const std::string state = host.ociRuntime() ? host.ociRuntime()->stateRoot() + "/" + ociId : std::string();
  if (host.ociRuntime() && fs::exists(state) && failedDelete) {
    undeleted = "cannot delete container " + ociId + ": " + *failedDelete;
  } else if (host.ociRuntime() && fs::exists(state)) {
    const auto pid = host.ociRuntime()->recordedInitPid(ociId);
    const CommandResult deleted = host.ociRuntime()->forceDelete(ociId, std::nullopt);
    if (deleted.succeeded()) {
      note("container " + ociId);
      if (pid) awaitForeignExit(*pid);
    } else if (std::error_code error; fs::exists(state, error) || error) {  // still there, or unknown
      const std::string detail = deleted.said();
      undeleted = "cannot delete container " + ociId + ": " +
                  (detail.empty() ? "exit status " + std::to_string(deleted.exitCode) : detail);
      // Nothing else would end what runs in it: its processes go as a live
      // engine's stop ends them, and the runtime's record stays for the
      // next try.
      host.logger().error("Cannot delete container " + ociId + " through " + host.ociRuntime()->name() +
                          "; killing its processes");
      if (!killContainerProcesses(host, ociId)) *undeleted += "; its processes did not all end";
    }
  }
  const std::string bundle = host.bundleFor(ociId);
  unmountAll(host, bundle, asLeftover);
  // An ip that did not end leaves the namespace, named, for the next try.
  std::optional<std::string> undetached;
  if (host.ipTool()) {
    const std::string netns = host.netnsNameFor(ociId);
    if (fs::exists(netnsPath(netns))) note("network namespace " + netns);
    try {
      BridgeNetwork::detach(host.programCalls(), *host.ipTool(), netns, host.vethNameFor(ociId));
    } catch (const RuntimeError& error) {
      undetached = "cannot remove the network namespace " + netns + ": " + error.what();
    }
  }
  if (key) {
    for (const auto& address : host.leases().releaseKey(*key)) note("address lease " + address);
  }
  {
    // A `crun create` holds the parents' lock for as long as the runtime
    // takes, up to its deadline: another container's teardown (every start
    // sweeps its key's remains first) never waits for it. The container's own
    // folder goes without the lock, as no creation makes it; empty parents
    // are left to a teardown that finds the lock free.
    const std::unique_lock lock(host.cgroupParents(), std::try_to_lock);
    std::set<std::string> keep = host.cgroupFoldersAtStart();
    if (!lock.owns_lock()) {
      for (const auto& parent : host.cgroups().foldersOf(host.engineCgroupParent())) keep.insert(parent);
    }
    removeEmptyCgroups(host.cgroups(), host.cgroupPathFor(ociId), keep);
  }
  // Never remove a folder that still holds a mounted filesystem; one that
  // comes meanwhile stays with what it holds.
  std::error_code error;
  if (!undeleted && !undetached && mountsBelow(bundle).empty() && fs::exists(bundle, error)) {
    try {
      removeTreeAt(bundle);
      note("bundle " + bundle);
    } catch (const std::exception& failure) {
      host.logger().error(failure.what());
    }
  }
  if (undeleted) throw RuntimeError(RuntimeErrorCode::internal, *undeleted);
  if (undetached) throw RuntimeError(RuntimeErrorCode::internal, *undetached);
}

std::vector<std::string> leftoversPresent(const ContainerHost& host) {
  std::vector<std::string> present;
  if (host.ociRuntime()) {
    try {
      for (const auto& id : host.ociRuntime()->list()) present.push_back("container " + id);
    } catch (const std::exception& error) {
      present.push_back(std::string("containers that cannot be listed: ") + error.what());
    }
  }
  const std::string prefix = "mirn-" + host.engineNamespace() + "-";
  for (const auto& name : childrenOf("/run/netns")) {
    if (name.starts_with(prefix)) present.push_back("network namespace " + name);
  }
  for (const auto& address : host.leases().held()) present.push_back("address lease " + address);
  for (const auto& mountPoint : mountsBelow(host.engineFolder())) present.push_back("mount " + mountPoint);
  // Mounted elsewhere (a mount namespace this process does not see) or in
  // use after a lazy unmount, a root filesystem keeps its device.
  for (const auto& device : attachedLoopDevices()) {
    if (isContainerRootFilesystem(device.backingFile, host.resolvedDataRoot())) {
      present.push_back("loop device " + device.device + " of " + device.backingFile);
    }
  }
  return present;
}

void removeLeftovers(const ContainerHost& host) {
  std::vector<std::string> ids;
  if (host.ociRuntime()) {
    try {
      ids = host.ociRuntime()->list();
    } catch (const std::exception& error) {
      host.logger().error(error.what());
    }
    for (const auto& id : ids) removeRemainsOrLog(host, id);
  }
  // A container is tried once: the bundle of one whose delete failed (or
  // hung until its deadline) stays, and would only wait out its delete again.
  for (const auto& id : childrenOf(host.bundlesFolder())) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) removeRemainsOrLog(host, id);
  }
  unmountAll(host, host.engineFolder(), true);

  std::vector<std::string> mountedSources;
  for (const auto& entry : parseMountInfo(readTextFile("/proc/self/mountinfo"))) {
    mountedSources.push_back(entry.source);
  }
  for (const auto& device : attachedLoopDevices()) {
    if (!isContainerRootFilesystem(device.backingFile, host.resolvedDataRoot())) continue;
    if (std::find(mountedSources.begin(), mountedSources.end(), device.device) != mountedSources.end()) continue;
    try {
      if (detachLoopDevice(device.device)) {
        host.logger().info("Detached leftover loop device " + device.device + " of " + device.backingFile);
      } else {
        // Mounted in a mount namespace this process does not see, or held
        // open: the kernel frees it once that lets go, and until then no
        // start attaches its file again.
        host.logger().error("Could only mark leftover loop device " + device.device + " of " + device.backingFile +
                            " for release: it is still mounted elsewhere or held open");
      }
    } catch (const std::exception& error) {
      host.logger().error(error.what());
    }
  }

  if (host.ipTool()) {
    const std::string prefix = "mirn-" + host.engineNamespace() + "-";
    for (const auto& name : childrenOf("/run/netns")) {
      if (!name.starts_with(prefix)) continue;
      const std::string ociId = name.substr(prefix.size());
      try {
        BridgeNetwork::detach(host.programCalls(), *host.ipTool(), name, host.vethNameFor(ociId));
        host.logger().info("Removed leftover network namespace " + name);
      } catch (const RuntimeError& error) {
        host.logger().error("Cannot remove leftover network namespace " + name + ": " + error.what());
      }
    }
  }
  for (const auto& address : host.leases().releaseAll()) {
    host.logger().info("Removed leftover address lease " + address);
  }
  for (const auto& folder : host.cgroups().foldersOf(host.engineCgroupParent())) {
    for (const auto& child : childrenOf(folder)) {
      const std::string path = folder + "/" + child;
      if (!fs::is_directory(path)) continue;
      if (::rmdir(path.c_str()) == 0) host.logger().info("Removed leftover cgroup " + path);
    }
  }
  removeEmptyCgroups(host.cgroups(), host.engineCgroupParent(), host.cgroupFoldersAtStart());
  if (mountsBelow(host.engineFolder()).empty()) {
    try {
      removeTreeAt(host.bundlesFolder());
    } catch (const std::exception& failure) {
      host.logger().error(failure.what());
    }
  }
}

}  // namespace mirn::runtime
