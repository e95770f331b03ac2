// The engine's host over the runtime double: a server manager whose engine
// service runs on the instance-manager fixture's double, with short waits,
// served on a real control socket by the real delegate. Tests talk to it as
// clients do: the control socket, engine-fd.sock and gRPC.
#pragma once

#include <grpcpp/client_context.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "container_service_fixture.h"
#include "container_service_test_peer.h"
#include "engine/host/control_socket_server.h"
#include "engine/host/engine_processes.h"
#include "engine/host/grpc_server_manager.h"
#include "engine/host/socket_directories.h"
#include "engine/host/xpc_service_delegate.h"
#include "engine/services/engine_service.h"
#include "engine/services/process_registry.h"
#include "fixtures/fixture_catalog.h"
#include "logic/control/control_client.h"
#include "logic/control/control_socket.h"
#include "models/mirn_prefix.h"
#include "platform/crash_reporter.h"
#include "rpc_harness.h"
#include "runtime/testing/fake_runtime.h"
#include "vantorell/catalog/v1/catalog.grpc.pb.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn::testing {

class EngineHostFixture : public ContainerServiceFixture {
 protected:
  using Settings = GRPCServerManager::Settings;

  Settings settings() {
    return {.dataRoot = &resolver,
            .temporaryFolder = temporaryFolder.path(),
            .pid = ::getpid(),
            .owner = ::geteuid(),
            .durations = {.readyTimeout = std::chrono::seconds(10),
                          .readyPoll = std::chrono::milliseconds(5),
                          .socketTimeout = std::chrono::seconds(10),
                          .socketPoll = std::chrono::milliseconds(5)},
            .makeEngineService = engineServices(),
            .initializeEngine = {},
            .catalog = CatalogLoader(fixtureCatalogRoot()),
            .executor = hostThreads.get_executor(),
            .promptForLocalNetwork = {}};
  }

  // The engine services the manager makes, each kept for the test.
  GRPCServerManager::EngineServiceFactory engineServices() {
    return [this](std::filesystem::path, OwnFolder root) -> asio::awaitable<std::shared_ptr<EngineService>> {
      EngineServiceDependencies dependencies{.containerService = this->dependencies()};
      dependencies.containerService.snapshotBaseFolder = temporaryFolder / "snapshots";
      dependencies.exitProcess = [](int) {};
      engine = co_await EngineService::create(std::move(root), std::move(dependencies));
      co_return engine;
    };
  }

  void startHost(Settings hostSettings) {
    manager = std::make_unique<GRPCServerManager>(std::move(hostSettings));
    // The program's end after a failed start, as clients see it: the control
    // connections close. It comes from the ping's coroutine after the reply,
    // which a test need not wait for: one that comes after the test's end
    // finds no server.
    auto end = [this] {
      const std::lock_guard lock(endMutex);
      if (controlServer) controlServer->stop();
      ++ends;
      ended.notify_all();
    };
    delegate = std::make_unique<XPCServiceDelegate>(hostThreads.get_executor(), *manager, crashReporter, end);
    controlServer = std::make_unique<ControlSocketServer>(hostThreads.get_executor(), controlPath(), *delegate);
    controlServer->listen();
    controlServer->start();
  }
  void startHost() { startHost(settings()); }

  std::filesystem::path controlPath() const { return temporaryFolder / "control" / "c.sock"; }
  control::ControlClient control() { return control::ControlClient::connect(controlPath().string()); }
  std::filesystem::path socketFolder() const { return SocketPaths::forProcess(temporaryFolder.path(), ::getpid()).directory; }

  // Configures the data root and answers the first ping's socket path.
  std::string configureAndPing() {
    control::ControlClient client = control();
    EXPECT_TRUE(client.configure(dataRoot().string()));
    const control::PingReply reply = client.ping();
    EXPECT_EQ(reply.error, std::nullopt);
    return reply.socketPath.value_or("");
  }

  // Whether the engine ended, once, after `client`'s ping answered a failed
  // start: the connection closes instead of carrying another message.
  bool endsAfterTheAnswer(control::ControlClient& client) {
    client.setReplyTimeout(std::chrono::seconds(10));
    try {
      client.receive();
      return false;
    } catch (const control::ControlSocketError& error) {
      if (std::string(error.what()) != "The engine closed the control connection") return false;
    }
    // The end has closed the connection; it goes on until the server stopped.
    std::unique_lock lock(endMutex);
    return ended.wait_for(lock, std::chrono::seconds(10), [this] { return ends > 0; }) && ends == 1;
  }

  // Within a bound: a ping held at the gate ends when the start does.
  grpc::Status enginePing(const std::string& socketPath) {
    auto stub = wire::v1::ContainerEngine::NewStub(wire::testing::connect("unix:" + socketPath));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    wire::v1::PingResponse response;
    return stub->Ping(&context, wire::v1::PingRequest(), &response);
  }
  grpc::Status grpcWait(const std::string& socketPath, const std::string& processId,
                        std::int32_t* exitCode = nullptr) {
    auto stub = wire::v1::ContainerEngine::NewStub(wire::testing::connect("unix:" + socketPath));
    grpc::ClientContext context;
    wire::v1::WaitProcessRequest waitRequest;
    waitRequest.set_process_id(processId);
    wire::v1::WaitProcessResponse response;
    const grpc::Status status = stub->WaitProcess(&context, waitRequest, &response);
    if (exitCode) *exitCode = response.exit_code();
    return status;
  }
  grpc::Status listApps(const std::string& socketPath) {
    auto stub = ::vantorell::catalog::v1::CatalogService::NewStub(wire::testing::connect("unix:" + socketPath));
    grpc::ClientContext context;
    ::vantorell::catalog::v1::ListAppsResponse response;
    return stub->ListApps(&context, ::vantorell::catalog::v1::ListAppsRequest(), &response);
  }

  // Gives instance `kInstance` of the engine made last a running container
  // `kContainer` in the runtime double.
  void giveRunningContainer() {
    auto containers = fakeRuntime->createManager(images, nullptr);
    const runtime::ImageRecord image("busybox:1.35", runtime::Descriptor{}, {}, {}, {});
    auto handle = containers->createContainer(std::string(kInstance) + "-" + kContainer, image, runtime::Mount{},
                                              false, [](runtime::ContainerConfiguration&) {});
    ContainerServiceTestPeer(engine->containerService()).setRunningContainers(kInstance, {handle});
  }

  // A WaitProcess on `socketPath` for a started process that never ends by
  // itself, made in the running container; the call waits in the runtime.
  struct EndlessWait {
    std::string processId;
    std::future<grpc::Status> status;
  };
  EndlessWait waitForAnEndlessProcess(const std::string& socketPath) {
    EndlessWait endless;
    endless.processId = run(createRegisteredProcess(*engine, NewProcess{kInstance, kContainer, {"sleep", "inf"}}))
                            .value_or("");
    runtime::testing::ProcessScript& script = fakeRuntime->process(endless.processId);
    script.neverExits = true;
    script.waitGate.close();
    run(engine->processRegistry()->get(endless.processId))->start();
    endless.status = std::async(std::launch::async, [this, socketPath, id = endless.processId] {
      return grpcWait(socketPath, id);
    });
    script.waitGate.waitUntilParked();
    script.waitGate.open();
    return endless;
  }

  // The servers end first, then what their calls ran on, then the engine.
  void TearDown() override {
    {
      const std::lock_guard lock(endMutex);
      controlServer.reset();
    }
    manager.reset();
    delegate.reset();
    hostThreads.join();
    engine.reset();
    ContainerServiceFixture::TearDown();
  }

  static constexpr const char* kInstance = "i1";
  static constexpr const char* kContainer = "web";

  SocketFolder temporaryFolder;
  DataRootResolver resolver;
  CrashReporter crashReporter;
  asio::thread_pool hostThreads{4};
  std::shared_ptr<EngineService> engine;
  std::unique_ptr<GRPCServerManager> manager;
  std::unique_ptr<XPCServiceDelegate> delegate;
  std::unique_ptr<ControlSocketServer> controlServer;
  // How often the delegate ended the engine; also guards `controlServer`
  // against an end during the test's.
  std::mutex endMutex;
  std::condition_variable ended;
  int ends = 0;
};

}  // namespace mirn::testing
