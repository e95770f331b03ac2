// An instance manager on the runtime double, a catalog written by each test,
// manual clocks and an instance-file writer the test can hold or fail.
#pragma once

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog_files.h"
#include "container_service_test_peer.h"
#include "coroutine_runner.h"
#include "drain_stream.h"
#include "engine/container_service/container_service.h"
#include "logic/container_log.h"
#include "logic/test_folder.h"
#include "manual_clocks.h"
#include "models/container_error.h"
#include "runtime/testing/fake_images.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/testing/gate.h"
#include "runtime/testing/scripted_port_forwarding.h"

namespace mirn::testing {

// A writer of the service under test (instance files, the order file) that
// the test can hold or fail; it writes through `write`.
template <class Writer>
struct HeldFileWrites {
  explicit HeldFileWrites(Writer write) : write(std::move(write)) {}

  // Every write waits here first.
  runtime::testing::Gate gate;
  // While set, every write fails with this text and writes nothing.
  std::atomic<bool> failing = false;
  std::atomic<int> attempts = 0;
  Writer write;

  Writer writer() {
    return [this](const auto&... arguments) {
      ++attempts;
      gate.pass();
      if (failing) throw std::runtime_error("disk full");
      write(arguments...);
    };
  }
};

// Spins until `condition` holds: for state another thread changes without
// telling anyone, such as a subscriber's registration.
template <class Condition>
void eventually(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

// Runs `work`, which must fail with a ContainerError, and returns it.
template <class Work>
ContainerError expectContainerError(Work work) {
  try {
    work();
  } catch (const ContainerError& error) {
    return error;
  }
  ADD_FAILURE() << "no ContainerError";
  return ContainerError::unsupportedPlatform();
}

class ContainerServiceFixture : public ::testing::Test {
 protected:
  // The instance most tests work on.
  static constexpr const char* kInstance = "i-1";

  // Writes a template into the test's catalog: its manifest, one compose
  // version and any other files (path relative to the template folder).
  void writeTemplate(const std::string& id, const std::string& compose,
                     const std::map<std::string, std::string>& otherFiles = {}) {
    std::map<std::string, std::string> files{
        {id + "/manifest.yaml", "id: " + id + "\nname: " + id + " app\ndescription: d\nicon: icon.png\n"},
        {id + "/mirn-compose/v1.2.yaml", compose}};
    for (const auto& [path, content] : otherFiles) files.emplace(id + "/" + path, content);
    writeFiles(catalog.path(), files);
  }

  ContainerService::Dependencies dependencies() {
    ContainerService::Dependencies deps;
    deps.executor = runner.context().get_executor();
    deps.runtimePool = &runtimePool;
    deps.runtime = fakeRuntime;
    deps.runtimeName = "the runtime double";
    deps.openImageStore = [this](const OwnFolder& folder, std::shared_ptr<runtime::ContentStore>) {
      imagesFolderOpened = folder.path();
      return images;
    };
    deps.catalog = CatalogLoader(catalog.path());
    deps.unpacker = unpacker;
    deps.makePortForwarding = [this](asio::thread_pool::executor_type) { return forwarding; };
    deps.clocks = clocks;
    deps.instanceFileWriter = writes.writer();
    deps.orderFileWriter = orderWrites.writer();
    return deps;
  }

  std::shared_ptr<ContainerService> start() {
    service = ContainerService::create(root.path() / "root", dependencies());
    peer = std::make_unique<ContainerServiceTestPeer>(service);
    return service;
  }

  // A service whose snapshot store is open in a folder of the test, as
  // pulls and boots need it.
  std::shared_ptr<ContainerService> startWithSnapshots(ContainerService::Dependencies deps) {
    deps.snapshotBaseFolder = root.path() / "snapshot-base";
    service = ContainerService::create(dataRoot(), std::move(deps));
    peer = std::make_unique<ContainerServiceTestPeer>(service);
    run(peer->openSnapshotStore());
    return service;
  }
  std::shared_ptr<ContainerService> startWithSnapshots() { return startWithSnapshots(dependencies()); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runner.run(std::move(work));
  }

  // Starts `work` on the event loop without waiting for it.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(runner.context(), std::move(work), asio::use_future);
  }

  // Resolved as the engine resolves it, whatever TMPDIR is.
  std::filesystem::path dataRoot() const { return std::filesystem::weakly_canonical(root.path() / "root"); }

  // Whether the container was started more often than stopped.
  bool leftRunning(const std::string& containerId) const {
    const auto record = fakeRuntime->containerRecord(containerId);
    return record && record->starts > record->stops;
  }

  void TearDown() override {
    writes.gate.open();
    orderWrites.gate.open();
    peer.reset();
    service.reset();
    // Container logs live in the process's caches folder: the next test of
    // the process starts without this one's.
    std::filesystem::remove_all(ContainerLog::logsDirectory("any").parent_path());
  }

  // Gates park threads of this pool; it has room for every test's calls.
  asio::thread_pool runtimePool{8};
  CoroutineRunner runner;
  TestFolder root;
  TestFolder catalog;
  std::shared_ptr<runtime::testing::FakeRuntime> fakeRuntime = std::make_shared<runtime::testing::FakeRuntime>();
  std::shared_ptr<runtime::testing::FakeImageStore> images = std::make_shared<runtime::testing::FakeImageStore>();
  std::shared_ptr<runtime::testing::FakeUnpacker> unpacker = std::make_shared<runtime::testing::FakeUnpacker>();
  std::shared_ptr<runtime::testing::ScriptedPortForwarding> forwarding =
      std::make_shared<runtime::testing::ScriptedPortForwarding>();
  std::shared_ptr<ManualClocks> clocks = std::make_shared<ManualClocks>();
  HeldFileWrites<InstanceStore::FileWriter> writes{InstanceStore::writeInstanceFile};
  HeldFileWrites<InstanceOrderStore::FileWriter> orderWrites{InstanceOrderStore::writeOrderFile};
  std::filesystem::path imagesFolderOpened;
  std::shared_ptr<ContainerService> service;
  std::unique_ptr<ContainerServiceTestPeer> peer;
};

}  // namespace mirn::testing
