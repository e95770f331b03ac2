#include "engine/container_service/container_service.h"

#include <exception>
#include <system_error>

#include "engine/container_service/strand_calls.h"
#include "engine/engine_files.h"
#include "logic/cancellable_task.h"
#include "logic/container_log.h"
#include "platform/exception_text.h"
#include "runtime/container.h"
#include "runtime/image.h"
#include "runtime/linux/content_store.h"
#include "runtime/port_forwarding.h"

namespace mirn {
namespace {

// Opens one store; a failure names the store and its folder.
template <class Open>
auto openStore(const char* store, const std::filesystem::path& folder, Open open) {
  try {
    return open();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Cannot open the ") + store + " at " + folder.string() + ": " + error.what());
  }
}

}  // namespace

std::shared_ptr<ContainerService> ContainerService::create(std::filesystem::path dataRoot, Dependencies dependencies) {
  return create(EngineFolders::resolve(OwnFolder::resolve(dataRoot)), std::move(dependencies));
}

std::shared_ptr<ContainerService> ContainerService::create(EngineFolders folders, Dependencies dependencies) {
  return std::shared_ptr<ContainerService>(new ContainerService(std::move(folders), std::move(dependencies)));
}

ContainerService::ContainerService(EngineFolders engineFolders, Dependencies dependencies)
    : folders(std::move(engineFolders)),
      appRoot(folders.data.path()),
      globalStateStream(std::make_shared<GlobalStateStream>()),
      configurationChangeStream(std::make_shared<ConfigurationChangeStream>()),
      dependencies_(std::move(dependencies)),
      strand_(asio::make_strand(dependencies_.executor)) {
  logger.info("Initializing ContainerService with appRoot: " + appRoot.string());

  const std::filesystem::path imagesFolder = appRoot / "images";
  const std::filesystem::path contentFolder = imagesFolder / "content";
  contentStore = openStore("content store", contentFolder, [&] {
    // Layers hold an image's setuid programs and device nodes: only the
    // engine's user reaches the folder of its images. Both folders are made
    // from the data root's descriptor: a link in place of either fails the
    // store naming it, and nothing is made where it leads.
    return std::make_shared<runtime::ContentStore>(
        engine_files::privateFolder(folders.data, "images").folder("content", true));
  });
  imageStore = openStore("image store", imagesFolder, [&] {
    std::shared_ptr<runtime::ImageStore> store =
        dependencies_.openImageStore(engine_files::privateFolder(folders.data, "images"), contentStore);
    if (!store) throw std::runtime_error("no store was opened");
    return store;
  });
  logger.debug("Initialized image store at: " + imagesFolder.string());
  const std::filesystem::path appsFolder = appRoot / "apps";
  instanceStore = openStore("instance store", appsFolder, [&] {
    return std::make_unique<InstanceStore>(folders.data, dependencies_.instanceFileWriter);
  });
  instanceOrderStore = std::make_unique<InstanceOrderStore>(folders.data, dependencies_.orderFileWriter);
  portForwarding_ = dependencies_.makePortForwarding(eventLoopGroup.get_executor());

  try {
    dependencies_.runtime->checkAvailable();
    runtimeStatus = {true, {}};
    logger.info("Using container runtime: " + dependencies_.runtimeName);
  } catch (...) {
    runtimeStatus = {false, exceptionText(std::current_exception())};
    logger.error("Container runtime not found - container operations will fail: " + runtimeStatus.reason);
  }
}

// The members release what they hold; the event-loop group stops and joins
// last of the forwarding parts, after every forwarder handle has closed. The
// monitor holds the service only weakly: cancelled here, it ends at its pause.
ContainerService::~ContainerService() {
  if (statisticsMonitor_) statisticsMonitor_->cancel();
}

asio::awaitable<ContainerService::EditTurn> ContainerService::awaitEditTurn(std::string instanceId) {
  co_return co_await editTurns_.take(std::move(instanceId));
}

bool ContainerService::mayWriteInstanceFile(const std::string& instanceId) const {
  return instances.contains(instanceId) && !removedInstances.contains(instanceId);
}

bool ContainerService::idInUse(const std::string& instanceId) const {
  return instances.contains(instanceId) || instanceComposes.contains(instanceId) ||
         instancesBeingCreated.contains(instanceId) || installingInstances.contains(instanceId);
}

bool ContainerService::mayStart(const std::string& instanceId) const {
  const auto known = instances.find(instanceId);
  return known != instances.end() && !removedInstances.contains(instanceId) &&
         known->second.state != InstanceState::removing;
}

}  // namespace mirn
