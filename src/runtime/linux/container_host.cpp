/*
 * Gathers the tools and facts of the host once, at construction, and derives the names a container
 * uses there from its key by hashing. The data root is made absolute first, because the engine
 * namespace comes from it and runs through the run folder, the leases and the cgroup parent. The
 * name methods only read stored fields, so a later process with the same data root and run root
 * arrives at the same bundle, network namespace and veth names.
 */
#include "runtime/linux/container_host.h"

#include <filesystem>

#include "runtime/linux/sha256.h"

namespace mirn::runtime {

std::string sha256Hex(const std::string& text) {
  const std::string digest = Sha256::of(text);
  // A digest such as "sha256:ab12" becomes "ab12"; without a colon, npos + 1 wraps to 0 and the
  // whole text is kept.
  return digest.substr(digest.find(':') + 1);
}

namespace {

std::string absolute(const std::string& path) {
  std::error_code error;
  const auto absolutePath = std::filesystem::absolute(path, error);
  // Normalising is textual: "/a/b/../c" becomes "/a/c" without following links.
  return error ? path : absolutePath.lexically_normal().string();
}

// `path` with the links on the way to it resolved, as far as it exists; as
// it is when that fails.
std::string resolved(const std::string& path) {
  std::error_code error;
  std::filesystem::path whole = std::filesystem::weakly_canonical(path, error);
  if (error) return path;
  // "/data/" has an empty file name and becomes "/data"; "/" has no relative part and stays.
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole.string();
}

}  // namespace

// Members are initialised in the order the class declares them, which this list relies on:
// dataRoot_ comes before the two values derived from it, and programCalls_ before the OCI runtime
// that uses it.
ContainerHost::ContainerHost(const std::string& dataRoot, LinuxRuntimeOptions options)
    : options_(std::move(options)),
      dataRoot_(absolute(dataRoot)),
      resolvedDataRoot_(resolved(dataRoot_)),
      engineNamespace_(engineNamespaceFor(dataRoot_)),
      programCalls_(options_.runtimeCallDeadline),
      ociRuntime_(OciRuntimeCli::find(options_.searchPath, options_.runRoot + "/" + engineNamespace_ + "/oci",
                                      options_.ociRuntime, programCalls_)),
      initProgram_(findExecutable("catatonit", options_.searchPath)),
      ipTool_(findExecutable("ip", options_.searchPath)),
      cgroups_(CgroupLayout::ofThisProcess()),
      leases_(options_.runRoot + "/ipam", engineNamespace_),
      logger_("software.quorvantic.Mirn.Engine", "LinuxRuntime") {
  if (ociRuntime_) ociRuntimeVersion_ = ociRuntime_->version();
  if (cgroups_.isV2()) {
    try {
      delegateV2Controllers(cgroups_);
    } catch (const std::exception& error) {
      logger_.error(std::string("Cannot delegate cgroup controllers: ") + error.what());
    }
  }
  cgroupFoldersAtStart_ = existingCgroupFolders(cgroups_, cgroups_.ownPath());
}

std::string ContainerHost::engineNamespaceFor(const std::string& dataRoot) { return sha256Hex(dataRoot).substr(0, 8); }

std::string ContainerHost::engineFolder() const { return options_.runRoot + "/" + engineNamespace_; }

std::string ContainerHost::bundlesFolder() const { return engineFolder() + "/b"; }

std::string ContainerHost::networkLockPath() const { return options_.runRoot + "/network.lock"; }

std::string ContainerHost::ociIdFor(const std::string& key) { return "m" + sha256Hex(key).substr(0, 20); }

std::string ContainerHost::bundleFor(const std::string& ociId) const { return bundlesFolder() + "/" + ociId; }

std::string ContainerHost::netnsNameFor(const std::string& ociId) const {
  return "mirn-" + engineNamespace_ + "-" + ociId;
}

// The namespace's name has 35 characters, too long for a Linux interface, so its hash is cut: "mv"
// and 12 digits make 14.
std::string ContainerHost::vethNameFor(const std::string& ociId) const {
  return "mv" + sha256Hex(netnsNameFor(ociId)).substr(0, 12);
}

std::string ContainerHost::engineCgroupParent() const {
  return joinCgroupPath(cgroups_.ownPath(), "mirn-" + engineNamespace_);
}

std::string ContainerHost::cgroupPathFor(const std::string& ociId) const {
  return joinCgroupPath(engineCgroupParent(), ociId);
}

}  // namespace mirn::runtime
