/*
 * Starts two sleeping containers with a runtime of its own and then waits without end. The image
 * record is read from a store that already holds the image, and each container's root filesystem
 * must already lie where leftoverRootfs() points. The handles stay in a vector that is not
 * destroyed, so a kill leaves both containers as they are.
 */
#include "containers/leftover_child.h"

#include <fcntl.h>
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
    // A volume folder handed over opened: the runtime binds it in the bundle.
    const fs::path volume = fs::path(dataRoot) / "volumes" / name;
    fs::create_directories(volume);
    runtime::Mount mount = runtime::Mount::bind(volume.string(), "/data", false);
    mount.sourceFolder = std::make_shared<const UniqueFd>(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto handle = manager->createContainer(name, record, runtime::Mount::block(rootfs.string(), "ext4", "/"), true,
                                           [mount](runtime::ContainerConfiguration& configuration) {
                                             configuration.process.args = {"sleep", "1000"};
                                             configuration.mounts.push_back(mount);
                                           });
    handle->create();
    handle->start();
    handles.push_back(std::move(handle));
  }
  // std::endl flushes: stdout is a pipe to the parent, where the word would otherwise stay in the
  // buffer.
  std::cout << "ready" << std::endl;
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

}  // namespace mirn::testing
