// Image pulls that a registry holds up: they never take the threads that
// starts, stops and Shutdown need, and a removal of the installing instance,
// or a cancellation of the pull's coroutine, ends them at once.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/instance_manager_support.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service_test_peer.h"
#include "engine/services/engine_service.h"
#include "logic/registry_mirror.h"
#include "models/container_error.h"
#include "platform/uuid.h"
#include "registry/hostile_registry.h"
#include "registry/test_registry.h"
#include "runtime/linux/linux_runtime.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// As the engine has it: four threads for every blocking runtime call.
constexpr int kRuntimeThreads = 4;

// A pull the registry holds up never ends by itself: a stop, a removal, a
// cancellation or the shutdown ends it within a fraction of a second on a
// quiet machine, and the bound stands more than ten times above that.
constexpr auto kStopReachesThePull = 10s;

template <class Condition>
bool waitUntil(Condition condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A template of one service that sleeps for an hour in `image`.
void writeSleepingTemplate(const fs::path& catalog, const std::string& id, const std::string& image) {
  fs::create_directories(catalog / id / "mirn-compose");
  std::ofstream(catalog / id / "manifest.yaml")
      << "id: " << id << "\nname: " << id << "\ndescription: d\nicon: icon.png\n";
  std::ofstream(catalog / id / "mirn-compose" / "v1.0.yaml")
      << "services:\n  app:\n    image: " << image << "\n    command: [\"sleep\", \"3600\"]\n";
}

class StuckPullsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    // Every request for the stuck registry's manifests is answered with nothing.
    registry_ = std::make_unique<HostileRegistry>([](const HttpRequest& request, HostileConnection& connection) {
      if (request.target == "/v2/") return connection.answer(200, "{}");
      connection.stall();
    });
    RegistryMirror::set("docker.io", "http://" + busyboxImage().registryHost);
    RegistryMirror::set("stuck.mirn.test", "http://" + registry_->host());
    root_ = makeTemporaryFolder("mirn-stuck-pulls");
    writeSleepingTemplate(root_ / "catalog", "stuck", "stuck.mirn.test/app:1");
    writeSleepingTemplate(root_ / "catalog", "sleeper", "busybox:1.35");
    runtime_ = std::make_shared<runtime::LinuxRuntime>(root_.string());
    ContainerService::Dependencies deps =
        linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base");
    deps.catalog = CatalogLoader(root_ / "catalog");
    engine_ = run(EngineService::create(
        OwnFolder::resolve(root_),
        EngineServiceDependencies{.containerService = std::move(deps), .exitProcess = [](int) {}}));
    service_ = engine_->containerService();
    peer_ = std::make_unique<ContainerServiceTestPeer>(service_);
    run(peer_->openSnapshotStore());
  }
  void TearDown() override {
    peer_.reset();
    service_.reset();
    engine_.reset();
    events_.join();
    runtimePool_.join();
    // As the engine's clean end: nothing of this data root stays in /run.
    runtime_->removeEmptyFolders();
    registry_.reset();
    RegistryMirror::remove("stuck.mirn.test");
    RegistryMirror::remove("docker.io");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(events_, std::move(work), asio::use_future).get();
  }

  // Starts an install of "stuck" for each runtime thread, and waits until
  // each of their pulls is held up by the registry.
  void installStuckApps() {
    for (int i = 0; i < kRuntimeThreads; ++i) {
      stuck_.push_back(Uuid::random());
      installs_.push_back(install("stuck", stuck_.back()));
    }
    ASSERT_TRUE(waitUntil([&] { return registry_->openConnections() == kRuntimeThreads; }, 30s));
  }

  // Removes each stuck app: its pull ends soon after the removal (a pull
  // the registry holds up never ends by itself, so the bound stands far above
  // the moment that takes), and its install ends cancelled.
  void removeStuckApps() {
    for (std::size_t i = 0; i < stuck_.size(); ++i) {
      const int open = registry_->openConnections();
      auto removing = asio::co_spawn(events_, service_->removeInstance(stuck_[i].text(), true), asio::use_future);
      EXPECT_TRUE(waitUntil([&] { return registry_->openConnections() < open; }, kStopReachesThePull))
          << "the pull went on after the removal";
      ASSERT_EQ(installs_[i].wait_for(10s), std::future_status::ready);
      EXPECT_EQ(installs_[i].get(), InstallPhase::cancelling);
      ASSERT_EQ(removing.wait_for(10s), std::future_status::ready);
      removing.get();
    }
    EXPECT_EQ(registry_->openConnections(), 0);
  }

  // Creates the app "other" of busybox and starts it within a bound.
  void startOther() {
    run(service_->createInstance("sleeper", "", "other", "Other", (root_ / "apps" / "other").string(), {}, {}));
    auto starting = asio::co_spawn(events_, service_->startInstance("other"), asio::use_future);
    ASSERT_EQ(starting.wait_for(30s), std::future_status::ready) << "the start waited for the stuck pulls";
    EXPECT_EQ(starting.get().state, InstanceState::running);
  }

  // Installs `templateId` as `id`; the future holds the install's last phase.
  std::future<InstallPhase> install(const std::string& templateId, const Uuid& id) {
    auto stream = service_->installInstance(templateId, "", templateId, id, {}, {}, {}, true);
    auto last = [](AsyncStream<InstallProgressUpdate> updates) -> asio::awaitable<InstallPhase> {
      InstallPhase phase = InstallPhase::pullingImage;
      while (const auto update = co_await updates.next()) phase = update->phase;
      co_return phase;
    };
    return asio::co_spawn(events_, last(std::move(stream)), asio::use_future);
  }

  asio::thread_pool events_{1};
  asio::thread_pool runtimePool_{kRuntimeThreads};
  std::unique_ptr<HostileRegistry> registry_;
  fs::path root_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
  std::shared_ptr<EngineService> engine_;
  std::shared_ptr<ContainerService> service_;
  std::unique_ptr<ContainerServiceTestPeer> peer_;
  std::vector<Uuid> stuck_;
  std::vector<std::future<InstallPhase>> installs_;
};

TEST_F(StuckPullsTest, AnotherAppStartsAndStopsAndARemovalEndsEachStuckPull) {
  installStuckApps();
  startOther();
  auto stopping = asio::co_spawn(events_, service_->stopInstance("other"), asio::use_future);
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop waited for the stuck pulls";
  EXPECT_EQ(stopping.get().state, InstanceState::stopped);
  removeStuckApps();
  run(service_->removeInstance("other", true));
  expectNoContainerLeft(*runtime_, "other-app");
}

TEST_F(StuckPullsTest, ShutdownEndsWhilePullsAreStuck) {
  startOther();
  installStuckApps();
  auto shuttingDown = asio::co_spawn(events_, engine_->shutdown(true), asio::use_future);
  ASSERT_EQ(shuttingDown.wait_for(30s), std::future_status::ready) << "Shutdown waited for the stuck pulls";
  shuttingDown.get();
  expectNoContainerLeft(*runtime_, "other-app");
  // The shutdown ended the stuck installs with their pulls, and they left
  // nothing to list.
  for (auto& install : installs_) {
    ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(install.get(), InstallPhase::cancelling);
  }
  EXPECT_EQ(registry_->openConnections(), 0);
  const std::map<std::string, AppInstance> listed = peer_->instances();
  for (const Uuid& id : stuck_) EXPECT_FALSE(listed.contains(id.text()));
}

// A start whose image the registry holds up: a stop ends its pull at once,
// and so does the shutdown, so neither waits for the registry.
TEST_F(StuckPullsTest, AStopAndTheShutdownEndStartsStuckInTheirPulls) {
  std::vector<std::future<AppInstance>> starts;
  for (const std::string id : {"stuck-1", "stuck-2"}) {
    run(service_->createInstance("stuck", "", id, id, (root_ / "apps" / id).string(), {}, {}));
    starts.push_back(asio::co_spawn(events_, service_->startInstance(id), asio::use_future));
  }
  ASSERT_TRUE(waitUntil([&] { return registry_->openConnections() == 2; }, 30s));

  auto stopping = asio::co_spawn(events_, service_->stopInstance("stuck-1"), asio::use_future);
  ASSERT_EQ(stopping.wait_for(kStopReachesThePull), std::future_status::ready) << "the stop waited for the stuck pull";
  EXPECT_EQ(stopping.get().state, InstanceState::stopped);
  ASSERT_EQ(starts[0].wait_for(kStopReachesThePull), std::future_status::ready);
  EXPECT_THROW(starts[0].get(), std::exception);
  EXPECT_TRUE(waitUntil([&] { return registry_->openConnections() == 1; }, kStopReachesThePull));

  auto shuttingDown = asio::co_spawn(events_, engine_->shutdown(true), asio::use_future);
  ASSERT_EQ(shuttingDown.wait_for(kStopReachesThePull), std::future_status::ready)
      << "Shutdown waited for the stuck pull";
  shuttingDown.get();
  ASSERT_EQ(starts[1].wait_for(kStopReachesThePull), std::future_status::ready);
  EXPECT_THROW(starts[1].get(), std::exception);
  EXPECT_TRUE(waitUntil([&] { return registry_->openConnections() == 0; }, kStopReachesThePull));
  EXPECT_EQ(peer_->instances().at("stuck-2").state, InstanceState::stopped);
}

TEST_F(StuckPullsTest, ACancelledPullEndsAtOnce) {
  asio::cancellation_signal cancel;
  auto pulling = asio::co_spawn(
      events_,
      pullImage("stuck.mirn.test/app:1", ImagePullContext{.imageStore = peer_->imageStore(),
                                                          .runtimePool = runtimePool_,
                                                          .snapshotStore = peer_->snapshotStore().get()}),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(waitUntil([&] { return registry_->openConnections() == 1; }, 30s));
  asio::post(events_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pulling.wait_for(kStopReachesThePull), std::future_status::ready)
      << "the pull went on after its cancellation";
  EXPECT_THROW(pulling.get(), std::exception);
  EXPECT_TRUE(waitUntil([&] { return registry_->openConnections() == 0; }, kStopReachesThePull));
}

}  // namespace
}  // namespace mirn::testing
