/*
 * Ties the Linux backend together around one ContainerHost, which the networks and managers made
 * here share. Construction sweeps leftovers before any manager exists. The network from
 * createNetwork is handed back to createManager, which takes its bridge out for the new manager.
 * Managers are remembered weakly under mutex_, so deleteAll reaches those still alive without
 * keeping them so.
 */
#include "runtime/linux/linux_runtime.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/errors.h"
#include "runtime/linux/host_preparation.h"
#include "runtime/linux/leftovers.h"

namespace mirn::runtime {
namespace {

// Asks about the calling thread (pid 0). Version 3 spreads the capabilities over 32-bit words, so
// CAP_SYS_ADMIN, 21, is bit 21 of word 0, and 32 would be bit 0 of word 1. A failed call counts as
// not having the capability.
bool hasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

}  // namespace

LinuxRuntime::LinuxRuntime(const std::string& dataRoot, LinuxRuntimeOptions options)
    : host_(std::make_shared<ContainerHost>(dataRoot, std::move(options))) {
  // Without root the sweep is skipped, so an unprivileged process can still construct the runtime
  // and ask what the host lacks.
  if (::geteuid() == 0) removeLeftovers(*host_);
}

std::vector<std::string> LinuxRuntime::missingRequirements() const {
  std::vector<std::string> missing;
  // Being root is not enough: a root process may have had its capabilities dropped, as inside a
  // container.
  if (::geteuid() != 0 || !hasEffectiveCapability(CAP_SYS_ADMIN) || !hasEffectiveCapability(CAP_NET_ADMIN)) {
    missing.push_back("root with CAP_SYS_ADMIN and CAP_NET_ADMIN");
  }
  if (!host_->ociRuntime()) missing.push_back("an OCI runtime (crun or runc)");
  if (!host_->initProgram()) missing.push_back("catatonit");
  if (!host_->ipTool()) missing.push_back("ip (iproute2)");
  if (!std::filesystem::exists("/dev/loop-control")) missing.push_back("/dev/loop-control");
  for (const char* controller : {"memory", "cpu"}) {
    if (!host_->cgroups().hasController(controller)) {
      missing.push_back(std::string("the cgroup controller ") + controller);
    }
  }
  if (seesHybridCgroupLayout()) {
    missing.push_back("the host preparation for hybrid cgroups (prepareHostForContainers() before any thread)");
  }
  return missing;
}

void LinuxRuntime::checkAvailable() {
  const auto missing = missingRequirements();
  if (missing.empty()) return;
  std::string text;
  for (const auto& item : missing) text += (text.empty() ? "" : ", ") + item;
  throw RuntimeError(RuntimeErrorCode::unsupported, "this host cannot run containers; it lacks " + text);
}

std::shared_ptr<Network> LinuxRuntime::createNetwork() {
  if (!host_->ipTool()) throw RuntimeError(RuntimeErrorCode::unsupported, "ip (iproute2) was not found");
  const auto& options = host_->options();
  auto bridge = std::make_shared<const BridgeNetwork>(
      BridgeNetwork::ensure(*host_->ipTool(), options.bridgeName, options.subnets, host_->networkLockPath(),
                            host_->programCalls()));
  host_->logger().info("Container network on bridge " + bridge->bridgeName() + " with " + bridge->subnet().text());
  return std::make_shared<LinuxNetwork>(std::move(bridge));
}

std::shared_ptr<ContainerManager> LinuxRuntime::createManager(std::shared_ptr<ImageStore>,
                                                              std::shared_ptr<Network> network) {
  std::shared_ptr<const BridgeNetwork> bridge;
  // A null network is accepted and gives a manager without a bridge; one of another type is
  // refused before any manager is made.
  if (network) {
    const auto linuxNetwork = std::dynamic_pointer_cast<LinuxNetwork>(network);
    if (!linuxNetwork) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument, "the network was not made by this runtime");
    }
    bridge = linuxNetwork->bridge();
  }
  auto manager = std::make_shared<LinuxContainerManager>(host_, std::move(bridge));
  const std::lock_guard lock(mutex_);
  managers_.push_back(manager);
  return manager;
}

void LinuxRuntime::endPendingCalls() { host_->programCalls().endPendingCalls(); }

void LinuxRuntime::endEveryCall() const { host_->programCalls().endEveryCall(); }

void LinuxRuntime::deleteAll() {
  std::vector<std::shared_ptr<LinuxContainerManager>> managers;
  {
    // Strong pointers are taken under the lock and used after it is released: each manager
    // outlives its own deletion, and a slow one does not block createManager.
    const std::lock_guard lock(mutex_);
    for (const auto& weak : managers_) {
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  std::string stayed;
  for (const auto& manager : managers) {
    // One manager's failure must not keep the others from deleting. Failures "a" and "b" end up as
    // "a; b" in a single error.
    try {
      manager->deleteAll();
    } catch (const std::exception& error) {
      stayed += (stayed.empty() ? "" : "; ") + std::string(error.what());
    }
  }
  // Comes before the throw, so folders that did become empty go even when some container stayed.
  removeEmptyFolders();
  if (!stayed.empty()) throw RuntimeError(RuntimeErrorCode::internal, stayed);
}

void LinuxRuntime::removeEmptyFolders() const { removeEmptyEngineFolders(*host_); }

}  // namespace mirn::runtime
