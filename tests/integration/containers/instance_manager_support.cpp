#include "containers/instance_manager_support.h"

#include "engine/snapshot_store.h"
#include "fixtures/fixture_catalog.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/port_forwarding.h"

namespace mirn::testing {

ContainerService::Dependencies linuxDependencies(asio::any_io_executor executor, asio::thread_pool& runtimePool,
                                                 std::shared_ptr<runtime::LinuxRuntime> runtime,
                                                 const std::filesystem::path& snapshotBaseFolder) {
  ContainerService::Dependencies deps;
  deps.executor = std::move(executor);
  deps.runtimePool = &runtimePool;
  deps.runtime = std::move(runtime);
  deps.runtimeName = "crun";
  deps.openImageStore = [](const std::filesystem::path& folder, std::shared_ptr<runtime::ContentStore> content) {
    return std::make_shared<runtime::OciImageStore>(folder, std::move(content));
  };
  deps.catalog = CatalogLoader(fixtureCatalogRoot());
  deps.unpacker = std::make_shared<runtime::Ext4Unpacker>(SnapshotStore::kDeviceSize);
  deps.makePortForwarding = [](asio::thread_pool::executor_type portExecutor) {
    return std::make_shared<runtime::AsioPortForwarding>(portExecutor);
  };
  deps.clocks = systemClocks();
  deps.snapshotBaseFolder = snapshotBaseFolder;
  return deps;
}

}  // namespace mirn::testing
