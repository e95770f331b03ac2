// The Linux backend of the container runtime: crun containers on one bridge,
// each in its own network namespace, with cgroup limits. Constructing it
// removes what an earlier engine process of the same data root left behind.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/container.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/container_manager.h"

namespace mirn::runtime {

class LinuxRuntime : public Runtime {
 public:
  LinuxRuntime(const std::string& dataRoot, LinuxRuntimeOptions options = {});

  // Throws RuntimeError (unsupported) naming what the host lacks.
  void checkAvailable() override;
  std::shared_ptr<Network> createNetwork() override;
  std::shared_ptr<ContainerManager> createManager(std::shared_ptr<ImageStore> store,
                                                  std::shared_ptr<Network> network) override;

  // What the host lacks to run containers; empty when nothing.
  std::vector<std::string> missingRequirements() const;
  void deleteAll() override;
  // The runtime's and ip's calls (ProgramCalls).
  void endPendingCalls() override;
  // Ends every call pending now and every call made from now on: for the
  // end of the engine program, which leaves no program it started running.
  void endEveryCall() const;
  // Removes the engine's folders on the host that hold nothing (see
  // removeEmptyEngineFolders); those of containers still running stay. For
  // the end of the engine program, which may leave its containers running.
  void removeEmptyFolders() const;

  const ContainerHost& host() const { return *host_; }

 private:
  std::shared_ptr<const ContainerHost> host_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<LinuxContainerManager>> managers_;
};

// The network every container of the engine shares.
class LinuxNetwork : public Network {
 public:
  explicit LinuxNetwork(std::shared_ptr<const BridgeNetwork> bridge) : bridge_(std::move(bridge)) {}
  const std::shared_ptr<const BridgeNetwork>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<const BridgeNetwork> bridge_;
};

}  // namespace mirn::runtime
