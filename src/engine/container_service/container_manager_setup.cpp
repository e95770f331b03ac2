// The container manager of every container the engine boots, made at the
// first start on the bridge network shared by all containers, and the
// snapshot store that the image pulls fill, and the clean-up of partial
// downloads.
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>

#include "engine/container_service/container_service.h"
#include "engine/discarded_folders.h"
#include "engine/snapshot_store.h"
#include "models/container_error.h"
#include "platform/exception_text.h"
#include "platform/long_call.h"
#include "platform/worker_pool.h"
#include "runtime/container.h"
#include "runtime/linux/content_store.h"

namespace mirn {

asio::awaitable<void> ContainerService::openSnapshotStore() {
  const std::optional<std::filesystem::path> base = dependencies_.snapshotBaseFolder;
  try {
    // The store makes its folders and moves stale unpacks aside: file work.
    auto open = [executor = dependencies_.executor, base, unpacker = dependencies_.unpacker] {
      return std::make_shared<SnapshotStore>(executor, base, unpacker);
    };
    snapshotStore = co_await runBlocking(std::move(open));
    if (base) {
      logger.debug("Initialized snapshot store at " + base->string());
    } else {
      logger.debug("Initialized snapshot store at default location");
    }
  } catch (...) {
    logger.error("Failed to initialize snapshot store: " + exceptionText(std::current_exception()));
  }
}

asio::awaitable<void> ContainerService::discardPartialDownloads() {
  if (!contentStore) co_return;
  try {
    // A pull holds its partial file locked while it writes.
    auto open = [store = contentStore->folder(), logger = logger] {
      auto folders = std::make_shared<DiscardedFolders>(store, "discarded", logger);
      folders->claimWorkFolder("ingest");
      folders->startRemoval();
      return folders;
    };
    partialDownloads = co_await runBlocking(std::move(open));
  } catch (...) {
    logger.error("Failed to discard partial downloads: " + exceptionText(std::current_exception()));
  }
}

asio::awaitable<void> ContainerService::ensureContainerManager() {
  if (containerManager) {
    logger.debug("Reusing existing ContainerManager");
    co_return;
  }
  if (!runtimeStatus.available) {
    logger.error("Container runtime not found - unsupported platform");
    throw ContainerError::unsupportedPlatform();
  }
  // The runtime calls below are awaited, so a second start may arrive while
  // they run: it joins the set-up in flight instead of making a second
  // network or manager.
  if (const std::shared_ptr<SharedOutcome<std::monostate>> inFlight = managerSetup_) {
    co_await inFlight->join();
    co_return;
  }
  const auto setup = std::make_shared<SharedOutcome<std::monostate>>();
  managerSetup_ = setup;
  std::exception_ptr failure;
  try {
    co_await setUpContainerManager();
  } catch (...) {
    failure = std::current_exception();
  }
  managerSetup_.reset();
  if (failure) {
    setup->fail(failure);
    std::rethrow_exception(failure);
  }
  setup->succeed({});
}

asio::awaitable<void> ContainerService::setUpContainerManager() {
  logger.info("Creating ContainerManager with runtime: " + dependencies_.runtimeName);
  const std::shared_ptr<runtime::Runtime> runtime = dependencies_.runtime;
  if (!sharedNetwork) {
    logger.info("Creating bridge network for container-to-container communication");
    // Only this set-up runs while no manager exists, so no other network is
    // made meanwhile. Its ip calls may hang until their deadline: a thread
    // of its own.
    auto createNetwork = [runtime] { return runtime->createNetwork(); };
    sharedNetwork = co_await runLongCall(std::move(createNetwork));
    logger.info("bridge network created for container networking");
  }
  try {
    auto createManager = [runtime, store = imageStore, network = sharedNetwork] {
      return runtime->createManager(store, network);
    };
    containerManager = co_await runBlocking(*dependencies_.runtimePool, std::move(createManager));
  } catch (...) {
    // The network stays for the next attempt.
    logger.error("Failed to create ContainerManager: " + exceptionText(std::current_exception()));
    throw;
  }
  logger.info("ContainerManager created successfully with networking enabled");
}

}  // namespace mirn
