#include "engine/services/engine_service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/migrations/migration_runner.h"
#include "engine/services/detached_operation.h"
#include "engine/services/process_registry.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

std::string flagText(bool flag) { return flag ? "true" : "false"; }

// Belongs to no component: nothing cancels it, and it ends the process.
asio::awaitable<void> exitAfter(std::shared_ptr<ServiceClocks> clocks, ContinuousClock::duration delay,
                                std::function<void(int)> exitProcess) {
  co_await clocks->sleep(delay);
  exitProcess(0);
}

}  // namespace

void EngineServiceDependencies::exitProcessNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

asio::awaitable<std::shared_ptr<EngineService>> EngineService::create(OwnFolder dataRoot,
                                                                      EngineServiceDependencies dependencies) {
  auto registry = std::make_shared<ProcessRegistry>();
  // The cache folder is resolved here, once, and made when missing.
  EngineFolders folders = co_await runBlocking([&dataRoot] { return EngineFolders::resolve(dataRoot); });
  // Every pending migration runs before any socket exists; its failure
  // passes on as it is.
  co_await MigrationRunner().run(folders.data);
  std::shared_ptr<EngineService> service(new EngineService(std::move(dependencies), std::move(registry)));
  service->containerService_ =
      ContainerService::create(std::move(folders), service->dependencies_.containerService);
  service->logger_.info("EngineService initialized with dataPath: " + dataRoot.path().string());
  co_return service;
}

EngineService::EngineService(EngineServiceDependencies dependencies, std::shared_ptr<ProcessRegistry> processRegistry)
    : dependencies_(std::move(dependencies)), processRegistry_(std::move(processRegistry)) {}

EngineService::~EngineService() = default;

asio::awaitable<void> EngineService::initialize() {
  logger_.info("Initializing EngineService...");
  co_await containerService_->initialize();
  logger_.info("EngineService initialization complete");
}

asio::awaitable<void> EngineService::shutdown(bool stopContainers) {
  logger_.info("Shutdown requested, stopContainers: " + flagText(stopContainers));
  // A runtime call that hangs would hold the operation that made it, and
  // the stops below that queue behind that operation, until its deadline:
  // each fails now, and the stops make calls of their own.
  if (const std::shared_ptr<runtime::Runtime>& runtime = dependencies_.containerService.runtime) {
    runtime->endPendingCalls();
  }
  if (!stopContainers) co_return;
  // Containers would otherwise die with the engine, their instances'
  // states unsaved: starts and installs in flight end, then each instance
  // stops as a user's stop would.
  const std::map<std::string, std::string> failures = co_await containerService_->stopEverythingForShutdown();
  std::string stayed;
  for (const auto& [id, text] : failures) {
    logger_.error("Shutdown: failed to stop " + id + ": " + text);
    stayed += (stayed.empty() ? "" : "; ") + id + ": " + text;
  }
  // Whatever a failed stop left behind goes with the runtime's own sweep,
  // whose calls may take up to their deadline: a thread of its own.
  const std::shared_ptr<runtime::Runtime> runtime = dependencies_.containerService.runtime;
  auto removeAll = [runtime] { runtime->deleteAll(); };
  try {
    co_await runLongCall(std::move(removeAll));
  } catch (const std::exception& error) {
    logger_.error(std::string("Shutdown: failed to remove containers: ") + error.what());
    stayed += (stayed.empty() ? "" : "; ") + std::string(error.what());
  }
  // The sessions' processes have ended with their containers; what their
  // readers have not taken within the output's grace (30 s) is cut, and
  // their waits say so before the engine ends. One that a failed stop left
  // running does not hold the end longer.
  co_await processRegistry_->interruptAll(std::chrono::seconds(45));
  if (!stayed.empty()) throw std::runtime_error(stayed);
}

asio::awaitable<wire::v1::ShutdownResponse> EngineService::shutdown(const wire::v1::ShutdownRequest& request,
                                                                    wire::CallContext&) {
  const bool stopContainers = request.stop_containers();
  logger_.info("Shutdown RPC request, stopContainers: " + flagText(stopContainers));
  // A client that goes away does not leave the instances half stopped.
  auto self = shared_from_this();
  std::optional<std::string> stayed;
  try {
    co_await runDetached(shutdown(stopContainers));
  } catch (const std::exception& error) {
    stayed = error.what();
  }
  // The engine ends all the same: what stayed is its caller's to hear, and
  // goes as what any ended engine left does.
  asio::co_spawn(dependencies_.containerService.executor,
                 exitAfter(dependencies_.containerService.clocks, dependencies_.shutdownDelay,
                           dependencies_.exitProcess),
                 asio::detached);
  if (stayed) throw wire::RpcError(grpc::StatusCode::INTERNAL, "Not everything of the containers was removed: " + *stayed);
  co_return wire::v1::ShutdownResponse();
}

}  // namespace mirn
