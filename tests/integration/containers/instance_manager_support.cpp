#include "containers/instance_manager_support.h"

#include "engine/snapshot_store.h"
#include "fixtures/fixture_catalog.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/port_forwarding.h"

namespace mirn::testing {
namespace {

class HookedHandle final : public runtime::ContainerHandle {
 public:
  HookedHandle(std::shared_ptr<runtime::ContainerHandle> inner, std::shared_ptr<const RuntimeHooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  const std::string& id() const override { return inner_->id(); }
  void create(std::stop_token stop = {}) override { inner_->create(std::move(stop)); }
  void start(std::stop_token stop = {}) override { inner_->start(std::move(stop)); }
  void stop() override {
    if (hooks_->beforeStop) hooks_->beforeStop(inner_->id());
    inner_->stop();
  }
  std::vector<runtime::NetworkInterface> networkInterfaces() const override { return inner_->networkInterfaces(); }
  runtime::ContainerStatistics statistics() override { return inner_->statistics(); }
  std::shared_ptr<runtime::ProcessHandle> exec(const std::string& processId,
                                               const runtime::ConfigureProcess& configure) override {
    return inner_->exec(processId, configure);
  }
  void watchEnd(runtime::InitEnded ended) override { inner_->watchEnd(std::move(ended)); }

 private:
  std::shared_ptr<runtime::ContainerHandle> inner_;
  std::shared_ptr<const RuntimeHooks> hooks_;
};

class HookedManager final : public runtime::ContainerManager {
 public:
  HookedManager(std::shared_ptr<runtime::ContainerManager> inner, std::shared_ptr<const RuntimeHooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  std::shared_ptr<runtime::ContainerHandle> createContainer(const std::string& id, const runtime::ImageRecord& record,
                                                            const runtime::Mount& rootfsMount, bool networking,
                                                            const runtime::ConfigureContainer& configure,
                                                            std::stop_token stop = {}) override {
    if (hooks_->beforeCreate) hooks_->beforeCreate(id);
    return std::make_shared<HookedHandle>(
        inner_->createContainer(id, record, rootfsMount, networking, configure, std::move(stop)), hooks_);
  }
  void deleteContainer(const std::string& id) override { inner_->deleteContainer(id); }

 private:
  std::shared_ptr<runtime::ContainerManager> inner_;
  std::shared_ptr<const RuntimeHooks> hooks_;
};

class HookedRuntime final : public runtime::Runtime {
 public:
  HookedRuntime(std::shared_ptr<runtime::Runtime> inner, RuntimeHooks hooks)
      : inner_(std::move(inner)), hooks_(std::make_shared<const RuntimeHooks>(std::move(hooks))) {}
  void checkAvailable() override { inner_->checkAvailable(); }
  std::shared_ptr<runtime::Network> createNetwork() override { return inner_->createNetwork(); }
  std::shared_ptr<runtime::ContainerManager> createManager(std::shared_ptr<runtime::ImageStore> store,
                                                           std::shared_ptr<runtime::Network> network) override {
    return std::make_shared<HookedManager>(inner_->createManager(std::move(store), std::move(network)), hooks_);
  }
  void deleteAll() override { inner_->deleteAll(); }

 private:
  std::shared_ptr<runtime::Runtime> inner_;
  std::shared_ptr<const RuntimeHooks> hooks_;
};

}  // namespace

std::shared_ptr<runtime::Runtime> hookedRuntime(std::shared_ptr<runtime::Runtime> inner, RuntimeHooks hooks) {
  return std::make_shared<HookedRuntime>(std::move(inner), std::move(hooks));
}

ContainerService::Dependencies linuxDependencies(asio::any_io_executor executor, asio::thread_pool& runtimePool,
                                                 std::shared_ptr<runtime::LinuxRuntime> runtime,
                                                 const std::filesystem::path& snapshotBaseFolder) {
  ContainerService::Dependencies deps;
  deps.executor = std::move(executor);
  deps.runtimePool = &runtimePool;
  deps.runtime = std::move(runtime);
  deps.runtimeName = "crun";
  deps.openImageStore = [](const OwnFolder& folder, std::shared_ptr<runtime::ContentStore> content) {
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
