// What the instance manager is built on in the end-to-end tests: the Linux
// runtime, the OCI image store, ext4 snapshots, real port forwarding, the
// system's clocks and the fixture catalog.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <memory>

#include "engine/container_service/container_service.h"

namespace mirn::runtime {
class LinuxRuntime;
}  // namespace mirn::runtime

namespace mirn::testing {

ContainerService::Dependencies linuxDependencies(asio::any_io_executor executor, asio::thread_pool& runtimePool,
                                                 std::shared_ptr<runtime::LinuxRuntime> runtime,
                                                 const std::filesystem::path& snapshotBaseFolder);

}  // namespace mirn::testing
