/*
 * Takes a container from an image record to a registered handle, and back. Creation reserves the
 * id with a null handle, mounts the root filesystem, builds the configuration from the image,
 * attaches the network if wanted, lets the caller adjust the result, checks it, writes the bundle
 * and only then stores the handle. The mutex guards just the table and is not held through mounts,
 * network calls or teardown. Deletion takes the handle out of the table first and puts it back
 * when destroying it fails.
 */
#include "runtime/linux/container_manager.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"
#include "runtime/errors.h"
#include "runtime/linux/image_json.h"
#include "runtime/linux/image_process.h"
#include "runtime/linux/leftovers.h"
#include "runtime/linux/mount_table.h"
#include "runtime/linux/oci_config.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;

// Reads the configuration blob of the manifest for the host's platform. The size limit and
// checkImageJson both come before the parser, so it sees only text that passed them.
nlohmann::json imageConfigOf(const ImageRecord& record) {
  const ImageManifest& manifest = record.manifestFor(Platform::host());
  const auto text = record.readBlobUpTo(manifest.config.digest, kMaxImageJsonBytes);
  if (!text) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "the image configuration of " + record.reference() + " is larger than 4 MiB");
  }
  checkImageJson(*text, "image configuration of " + record.reference());
  // With exceptions off, broken JSON gives a discarded value, which is no object either; so a
  // syntax error and a valid "[]" end in the same RuntimeError.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "the image configuration of " + record.reference() + " cannot be read");
  }
  return parsed;
}

std::string mountOptions(const Mount& rootfsMount) {
  // Without it the kernel zeroes the lazy inode tables at mount, and each
  // sparse root filesystem grows by gigabytes.
  std::string options = "noinit_itable";
  // The caller's options follow in their order: "ro" gives "noinit_itable,ro".
  for (const auto& option : rootfsMount.options) options += "," + option;
  return options;
}

// Binds each host folder the caller opened onto a place of the bundle, which
// no container can write, and names that place as the mount's source: crun
// then mounts the folder the caller checked, whatever link a container has
// put in place of its path since. The bundle's removal unmounts them.
void bindOpenedFolders(std::vector<Mount>& mounts, const std::string& bundle) {
  for (std::size_t index = 0; index < mounts.size(); ++index) {
    Mount& mount = mounts[index];
    if (!mount.sourceFolder) continue;
    // The place is named after the mount's index in the whole list, so it is unique in the bundle:
    // if only mounts 0 and 2 have an opened folder, volumes/0 and volumes/2 are made.
    const std::string place = bundle + "/volumes/" + std::to_string(index);
    fs::create_directories(place);
    // This link leads to the folder the descriptor holds, so the mount does not walk the original
    // path again.
    const std::string opened = "/proc/self/fd/" + std::to_string(mount.sourceFolder->get());
    if (::mount(opened.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      throw RuntimeError(RuntimeErrorCode::internal,
                         "cannot bind the folder " + mount.source + ": " + std::strerror(errno));
    }
    mount.source = place;
    // The descriptor has to stay open until the bind is made, as the /proc path goes through it;
    // afterwards the bind keeps the folder reachable.
    mount.sourceFolder.reset();
  }
}

std::uint64_t openFilesHardLimit() {
  rlimit limit{};
  // An unlimited or unreadable limit becomes 1048576, so the caller gets a finite number in either
  // case.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 1048576;
  return limit.rlim_max;
}

}  // namespace

// The root filesystem must be mounted at `root` by now, since the command is looked up in it. The
// checks stop at the first failure, and the later ones lean on that: args.front() is read only
// once args is known not to be empty.
void validateContainerConfiguration(const ContainerConfiguration& configuration, const std::string& root) {
  const auto invalid = [](const std::string& message) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, message);
  };
  const ContainerProcess& process = configuration.process;
  if (process.args.empty()) invalid("the container has no command to run");
  if (!executableExistsInRoot(root, process.args.front(), process.env, process.cwd)) {
    invalid("executable file not found in $PATH: " + process.args.front());
  }
  // NaN compares false with everything, so "cpus <= 0" alone would let it through.
  if (!std::isfinite(configuration.cpus) || configuration.cpus <= 0) {
    invalid("the CPU count must be a positive number, not " + std::to_string(configuration.cpus));
  }
  for (const auto& mount : configuration.mounts) {
    if (mount.kind != Mount::Kind::bind) invalid("only bind mounts can be added to a container: " + mount.source);
    if (!mount.destination.starts_with('/')) invalid("a mount destination must be absolute: " + mount.destination);
  }
}

LinuxContainerManager::LinuxContainerManager(std::shared_ptr<const ContainerHost> host,
                                             std::shared_ptr<const BridgeNetwork> network)
    : host_(std::move(host)), network_(std::move(network)) {}

// Does the steps that need the mounted root and the network, and returns everything they made in
// one value. If a step throws, `prepared` unwinds and its root filesystem goes with it, while the
// lease and the network attachment are left for createContainer's catch block.
PreparedContainer LinuxContainerManager::prepare(const std::string& id, const ImageRecord& record,
                                                 const Mount& rootfsMount, bool networking,
                                                 const ConfigureContainer& configure, std::stop_token stop) {
  if (rootfsMount.kind != Mount::Kind::block) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "the root filesystem must be a block mount");
  }
  if (networking && !network_) {
    throw RuntimeError(RuntimeErrorCode::invalidState, "the manager has no network for container " + id);
  }
  PreparedContainer prepared;
  prepared.key = id;
  prepared.ociId = ContainerHost::ociIdFor(id);
  prepared.bundle = host_->bundleFor(prepared.ociId);
  const std::string root = prepared.bundle + "/rootfs";
  fs::create_directories(root);
  fs::permissions(prepared.bundle, fs::perms::owner_all);
  // -1 stands for no opened image file; the source path is passed along in both cases.
  const int openedImage = rootfsMount.sourceFile ? rootfsMount.sourceFile->get() : -1;
  // Mounted before the configuration is built, because processFromImage and the validation below
  // both get this folder as the container's root.
  prepared.rootfs.emplace(rootfsMount.source, openedImage, root,
                          rootfsMount.format.empty() ? "ext4" : rootfsMount.format, mountOptions(rootfsMount));

  ContainerConfiguration& configuration = prepared.configuration;
  configuration.process = processFromImage(imageConfigOf(record), root);
  configuration.process.capabilities = defaultContainerCapabilities();
  configuration.hosts = defaultHosts();
  configuration.hostname = prepared.ociId;
  if (networking) {
    // The address is leased under the container's id before attaching, as the attachment needs it.
    // writeBundle later takes a set address as the sign that the container has its own network
    // namespace.
    prepared.address = host_->leases().lease(network_->subnet(), id);
    network_->attach(host_->netnsNameFor(prepared.ociId), host_->vethNameFor(prepared.ociId), *prepared.address,
                     std::move(stop));
    configuration.interfaces = {NetworkInterface{
        "eth0", *prepared.address + "/" + std::to_string(network_->subnet().prefixLength), network_->gateway()}};
  }
  // Copied before the caller's step, which gets the whole configuration to change and could
  // otherwise leave an address that differs from the leased one.
  const auto interfaces = configuration.interfaces;
  if (configure) configure(configuration);
  configuration.interfaces = interfaces;  // the runtime's, whatever the caller did
  validateContainerConfiguration(configuration, root);
  // Comes after the validation, so a rejected configuration binds nothing, and before writeBundle,
  // so config.json names the places in the bundle as sources.
  bindOpenedFolders(configuration.mounts, prepared.bundle);
  return prepared;
}

// Needs the init program to be present, since it is dereferenced unchecked here; createContainer
// refuses the call earlier when it is missing.
void LinuxContainerManager::writeBundle(const PreparedContainer& prepared) const {
  const ContainerConfiguration& configuration = prepared.configuration;
  OciHostSettings settings;
  settings.containerKey = prepared.key;
  settings.cgroupsPath = host_->cgroupPathFor(prepared.ociId);
  if (prepared.address) settings.netnsPath = netnsPath(host_->netnsNameFor(prepared.ociId));
  settings.initPath = *host_->initProgram();
  settings.swapLimitSupported = swapLimitSupported(host_->cgroups());
  settings.openFilesLimit = openFilesHardLimit();
  settings.hostsFile = prepared.bundle + "/hosts";
  settings.hostnameFile = prepared.bundle + "/hostname";
  settings.resolvConfFile = prepared.bundle + "/resolv.conf";
  writeFileAtomically(settings.hostsFile, hostsFileText(configuration.hosts, prepared.address, configuration.hostname));
  writeFileAtomically(settings.hostnameFile, configuration.hostname + "\n");
  writeFileAtomically(settings.resolvConfFile, containerResolvConf(readTextFile("/etc/resolv.conf")));
  // Written last, once the hosts, hostname and resolv.conf files its settings name are in place.
  writeFileAtomically(prepared.bundle + "/config.json", ociConfig(configuration, settings).dump(2), 0600);
}

std::shared_ptr<ContainerHandle> LinuxContainerManager::createContainer(const std::string& id,
                                                                        const ImageRecord& record,
                                                                        const Mount& rootfsMount, bool networking,
                                                                        const ConfigureContainer& configure,
                                                                        std::stop_token stop) {
  if (id.empty()) throw RuntimeError(RuntimeErrorCode::invalidArgument, "a container needs an id");
  if (!host_->ociRuntime() || !host_->initProgram() || !host_->ipTool()) {
    throw RuntimeError(RuntimeErrorCode::unsupported, "this host cannot run containers");
  }
  {
    const std::lock_guard lock(mutex_);
    // The null handle reserves the id while the lock is released for the slow work: a second
    // creation of "web" fails here, and a deletion of it is refused until the first has finished.
    if (!containers_.emplace(id, nullptr).second) {
      throw RuntimeError(RuntimeErrorCode::invalidState, "container " + id + " already exists");
    }
  }
  const std::string ociId = ContainerHost::ociIdFor(id);
  try {
    // What a crashed engine or an earlier failure left under this key goes first.
    if (fs::exists(host_->bundleFor(ociId))) removeContainerRemains(*host_, ociId, id, true);
    // A failure unmounts the root filesystem as `prepared` goes; the rest
    // is removed below.
    PreparedContainer prepared = prepare(id, record, rootfsMount, networking, configure, std::move(stop));
    writeBundle(prepared);
    // The handle takes over `prepared`, and with it the mounted root filesystem, which from here
    // on lives as long as the handle.
    auto handle = std::make_shared<LinuxContainerHandle>(host_, std::move(prepared));
    const std::lock_guard lock(mutex_);
    containers_[id] = handle;
    return handle;
  } catch (...) {
    try {
      removeContainerRemains(*host_, ociId, id, false);
    } catch (const std::exception& error) {
      // The failure that brought the call here is the one it reports.
      host_->logger().error(error.what());
    }
    // The id is freed only after the clean-up, so a new creation under the same key cannot start
    // while its remains are being removed.
    const std::lock_guard lock(mutex_);
    containers_.erase(id);
    throw;
  }
}

void LinuxContainerManager::deleteContainer(const std::string& id) {
  std::shared_ptr<LinuxContainerHandle> handle;
  {
    const std::lock_guard lock(mutex_);
    const auto found = containers_.find(id);
    // A null handle has nothing to destroy yet, and removing remains now would pull the bundle
    // from under the running creation.
    if (found != containers_.end() && !found->second) {
      throw RuntimeError(RuntimeErrorCode::invalidState, "container " + id + " is being created");
    }
    if (found != containers_.end()) {
      handle = found->second;
      containers_.erase(found);
    }
  }
  if (!handle) {
    // An id missing from the table may still have remains on the host, such as those of an earlier
    // engine process. They are removed first, and the caller gets notFound all the same.
    removeContainerRemains(*host_, ContainerHost::ociIdFor(id), id, true);
    throw RuntimeError(RuntimeErrorCode::notFound, "container " + id + " not found");
  }
  destroyOrKeep(id, handle);
}

void LinuxContainerManager::destroyOrKeep(const std::string& id, const std::shared_ptr<LinuxContainerHandle>& handle) {
  try {
    handle->destroy();
  } catch (...) {
    // Still registered, so that the next deletion tries again what stayed.
    const std::lock_guard lock(mutex_);
    containers_.emplace(id, handle);
    throw;
  }
}

// Moves the finished containers to a local map under the lock, then destroys them one by one
// without it. Ids still being created are skipped and stay in the table.
void LinuxContainerManager::deleteAll() {
  std::map<std::string, std::shared_ptr<LinuxContainerHandle>> containers;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = containers_.begin(); it != containers_.end();) {
      if (it->second) {
        containers.insert(*it);
        it = containers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::string stayed;
  for (const auto& [id, handle] : containers) {
    try {
      destroyOrKeep(id, handle);
    } catch (const std::exception& error) {
      host_->logger().error("Cannot delete container " + id + ": " + error.what());
      // Failures are collected rather than thrown at once, so the remaining containers get their
      // turn; two of them read "first; second" in the final error.
      stayed += (stayed.empty() ? "" : "; ") + std::string(error.what());
    }
  }
  if (!stayed.empty()) throw RuntimeError(RuntimeErrorCode::internal, stayed);
}

}  // namespace mirn::runtime
