// Creates and deletes the engine's crun containers. A container is created
// from its own root-filesystem file, loop-mounted in its bundle, with the
// process its image describes, in its own network namespace on the bridge.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "runtime/container.h"
#include "runtime/linux/bridge_network.h"
#include "runtime/linux/container_handle.h"
#include "runtime/linux/container_host.h"

namespace mirn::runtime {

class LinuxContainerManager : public ContainerManager {
 public:
  // Without a network, containers cannot have networking on.
  LinuxContainerManager(std::shared_ptr<const ContainerHost> host, std::shared_ptr<const BridgeNetwork> network);

  std::shared_ptr<ContainerHandle> createContainer(const std::string& id, const ImageRecord& record,
                                                   const Mount& rootfsMount, bool networking,
                                                   const ConfigureContainer& configure,
                                                   std::stop_token stop = {}) override;
  // A container whose teardown fails stays registered for the next try,
  // and the failure passes on.
  void deleteContainer(const std::string& id) override;
  // Deletes every container of this manager; throws RuntimeError naming what
  // could not go once all were tried.
  void deleteAll();

 private:
  PreparedContainer prepare(const std::string& id, const ImageRecord& record, const Mount& rootfsMount,
                            bool networking, const ConfigureContainer& configure, std::stop_token stop);
  void writeBundle(const PreparedContainer& prepared) const;
  // destroy(), and the handle back in the table when it fails.
  void destroyOrKeep(const std::string& id, const std::shared_ptr<LinuxContainerHandle>& handle);

  std::shared_ptr<const ContainerHost> host_;
  std::shared_ptr<const BridgeNetwork> network_;
  std::mutex mutex_;
  // A null handle marks a key whose creation is under way.
  std::map<std::string, std::shared_ptr<LinuxContainerHandle>> containers_;
};

// Checks a configuration after the caller's configure step: a command that
// exists in the root, a positive finite CPU count, bind mounts at absolute
// destinations. Throws RuntimeError (invalidArgument).
void validateContainerConfiguration(const ContainerConfiguration& configuration, const std::string& root);

}  // namespace mirn::runtime
