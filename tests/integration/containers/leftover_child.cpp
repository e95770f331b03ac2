#include "containers/leftover_child.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "registry/test_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::testing {

int runLeftoverChild(const std::string& dataRoot, const std::string& storeRoot, const std::string& reference) {
  namespace fs = std::filesystem;
  runtime::LinuxRuntime linuxRuntime(dataRoot);
  const auto store = std::make_shared<runtime::OciImageStore>(
      storeRoot, std::make_shared<runtime::ContentStore>(fs::path(storeRoot) / "content"));
  const auto record = store->get(reference);
  const auto manager = linuxRuntime.createManager(store, linuxRuntime.createNetwork());
  std::vector<std::shared_ptr<runtime::ContainerHandle>> handles;
  for (const char* name : {"left-a", "left-b"}) {
    const fs::path rootfs = leftoverRootfs(dataRoot, name);
    auto handle = manager->createContainer(name, record, runtime::Mount::block(rootfs.string(), "ext4", "/"), true,
                                           [](runtime::ContainerConfiguration& configuration) {
                                             configuration.process.args = {"sleep", "1000"};
                                           });
    handle->create();
    handle->start();
    handles.push_back(std::move(handle));
  }
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

}  // namespace mirn::testing
