// The engine's two gRPC services on a real gRPC server on a Unix socket,
// over a real instance manager on the runtime double, the test catalog in
// tests/fixtures and clocks that move only when the test moves them.
// Callers use the generated stub (exact codes and texts) and EngineClient
// (converted values). The service tests and bench/engine_rpc share it.
#pragma once

#include <grpcpp/client_context.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "coroutine_runner.h"
#include "engine/services/catalog_engine_service.h"
#include "engine/services/engine_service.h"
#include "fixtures/fixture_catalog.h"
#include "logic/engine_client.h"
#include "logic/test_folder.h"
#include "manual_clocks.h"
#include "rpc_harness.h"
#include "runtime/testing/fake_images.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/testing/scripted_port_forwarding.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"
#include "wire/router.h"

namespace mirn::testing {

namespace v1 = wire::v1;

class EngineServiceHarness {
 public:
  // What the service under test is built on; every service made from it
  // shares the doubles.
  EngineServiceDependencies dependencies() {
    ContainerService::Dependencies instanceManager;
    instanceManager.executor = runner.context().get_executor();
    instanceManager.runtimePool = &runtimePool;
    instanceManager.runtime = fakeRuntime;
    instanceManager.runtimeName = "the runtime double";
    instanceManager.openImageStore = [images = images](const OwnFolder&,
                                                       std::shared_ptr<runtime::ContentStore>) { return images; };
    instanceManager.catalog = CatalogLoader(fixtureCatalogRoot());
    instanceManager.snapshotBaseFolder = root.path() / "snapshots";
    instanceManager.unpacker = std::make_shared<runtime::testing::FakeUnpacker>();
    instanceManager.makePortForwarding = [forwarding = forwarding](asio::thread_pool::executor_type) {
      return forwarding;
    };
    instanceManager.clocks = clocks;
    EngineServiceDependencies dependencies{.containerService = std::move(instanceManager)};
    dependencies.exitProcess = [this](int status) {
      exitStatus = status;
      ++exitCalls;
    };
    return dependencies;
  }

  void start() {
    engine = runner.run(EngineService::create(OwnFolder::resolve(dataRoot()), dependencies()));
    runner.run(engine->initialize());

    wire::registerRoutes(router, std::shared_ptr<wire::ContainerEngineSimpleInterface>(engine));
    wire::registerRoutes(router, std::make_shared<CatalogEngineService>(CatalogLoader(fixtureCatalogRoot())));
    host.emplace(router, socket.socketTarget());
    channel = wire::testing::connect(socket.socketTarget());
    stub = v1::ContainerEngine::NewStub(channel);
  }

  // Every call ends with the server; then the pool the calls ran on is
  // joined, and the instance manager goes before its event loop.
  void stop() {
    if (client_) wire::testing::runAwaitable(client_->disconnect());
    client_.reset();
    host.reset();
    serverThreads.join();
    engine.reset();
  }

  std::filesystem::path dataRoot() const { return root.path() / "root"; }

  EngineClient& client() {
    if (!client_) {
      client_ = EngineClient::create(wire::testing::clientThreads().get_executor(), socket.path() + "/s.sock");
    }
    return *client_;
  }

  // Runs a client coroutine to its end from the test's thread.
  template <class T>
  T call(asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      wire::testing::runAwaitable(std::move(work));
    } else {
      // A future needs a default-constructible value.
      auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
      };
      return std::move(*wire::testing::runAwaitable(wrapped(std::move(work))));
    }
  }

  // An instance of the two-container template "pair", made through the
  // service, in its own folder under the data root.
  AppInstance createPair(const std::string& id) {
    return call(client().createInstance("pair", "", id, "Pair " + id, dataPath(id).string(), {}));
  }
  // Moves the clocks on a millisecond at a time until the service has ended
  // the process: the exit timer starts after the reply, at a moment the
  // caller does not see.
  bool advanceUntilExit() {
    return wire::testing::eventually([this] {
      clocks->advance(std::chrono::milliseconds(1));
      return exitCalls > 0;
    });
  }
  std::filesystem::path dataPath(const std::string& id) const { return dataRoot() / "apps" / ("pair-" + id); }

  // Gates park threads of this pool; it has room for every test's calls.
  asio::thread_pool runtimePool{8};
  CoroutineRunner runner;
  TestFolder root;
  std::shared_ptr<runtime::testing::FakeRuntime> fakeRuntime = std::make_shared<runtime::testing::FakeRuntime>();
  std::shared_ptr<runtime::testing::FakeImageStore> images = std::make_shared<runtime::testing::FakeImageStore>();
  std::shared_ptr<runtime::testing::ScriptedPortForwarding> forwarding =
      std::make_shared<runtime::testing::ScriptedPortForwarding>();
  std::shared_ptr<ManualClocks> clocks = std::make_shared<ManualClocks>();
  std::atomic<int> exitCalls = 0;
  std::atomic<int> exitStatus = -1;
  std::shared_ptr<EngineService> engine;

  wire::testing::ShortTempDir socket;
  asio::thread_pool serverThreads{4};
  wire::Router router{serverThreads.get_executor()};
  std::optional<wire::testing::ServerHost> host;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::ContainerEngine::Stub> stub;

 private:
  std::shared_ptr<EngineClient> client_;
};

}  // namespace mirn::testing
