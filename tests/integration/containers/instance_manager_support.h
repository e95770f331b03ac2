// What the instance manager is built on in the end-to-end tests: the Linux
// runtime, the OCI image store, ext4 snapshots, real port forwarding, the
// system's clocks and the fixture catalog.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/container_service/container_service.h"

namespace mirn::runtime {
class LinuxRuntime;
class Runtime;
}  // namespace mirn::runtime

namespace mirn::testing {

// What a test sees of the runtime's containers that they cannot show
// themselves: `beforeCreate` runs with a container's key after the instance
// manager prepared the container and before the runtime creates it,
// `beforeStop` before a container stops.
struct RuntimeHooks {
  std::function<void(const std::string& key)> beforeCreate;
  std::function<void(const std::string& key)> beforeStop;
};

// `inner` with `hooks` run on its containers' calls.
std::shared_ptr<runtime::Runtime> hookedRuntime(std::shared_ptr<runtime::Runtime> inner, RuntimeHooks hooks);

ContainerService::Dependencies linuxDependencies(asio::any_io_executor executor, asio::thread_pool& runtimePool,
                                                 std::shared_ptr<runtime::LinuxRuntime> runtime,
                                                 const std::filesystem::path& snapshotBaseFolder);

}  // namespace mirn::testing
