// The instance manager over the Linux runtime, on a data root of its own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/instance_manager_support.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service_test_peer.h"
#include "engine/snapshot_store.h"
#include "logic/container_log.h"
#include "logic/registry_mirror.h"
#include "registry/test_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

class InstanceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    root_ = makeTemporaryFolder("mirn-instance-manager");
    runtime_ = std::make_shared<runtime::LinuxRuntime>(root_.string());
    ContainerService::Dependencies deps =
        linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base");
    service_ = ContainerService::create(root_, std::move(deps));
  }
  void TearDown() override {
    service_.reset();
    events_.join();
    runtimePool_.join();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(events_, std::move(work), asio::use_future).get();
  }

  asio::thread_pool events_{1};
  asio::thread_pool runtimePool_{4};
  fs::path root_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
  std::shared_ptr<ContainerService> service_;
};

// The fixture catalog names "busybox:1.35" on docker.io; the loopback
// registry stands in for it as its mirror, in this process's own defaults
// (the configuration folder is a temporary one).
class InstanceManagerWithMirrorTest : public InstanceManagerTest {
 protected:
  void SetUp() override {
    RegistryMirror::set("docker.io", "http://" + busyboxImage().registryHost);
    InstanceManagerTest::SetUp();
    peer_ = std::make_unique<ContainerServiceTestPeer>(service_);
    run(peer_->openSnapshotStore());
  }
  void TearDown() override {
    peer_.reset();
    InstanceManagerTest::TearDown();
    RegistryMirror::remove("docker.io");
  }

  std::unique_ptr<ContainerServiceTestPeer> peer_;
};

TEST_F(InstanceManagerWithMirrorTest, PullsThroughTheMirrorIntoASnapshot) {
  const std::shared_ptr<SnapshotStore> snapshots = peer_->snapshotStore();
  ASSERT_TRUE(snapshots);
  const ImageInfo info = run(pullImage(
      "busybox:1.35", ImagePullContext{.imageStore = peer_->imageStore(), .runtimePool = runtimePool_,
                                       .snapshotStore = snapshots.get()}));
  EXPECT_EQ(info.reference, "busybox:1.35");
  EXPECT_EQ(info.sizeBytes, busyboxImage().record->sizeFor(runtime::Platform::host()));
  EXPECT_GT(info.sizeBytes, 0);
  EXPECT_TRUE(run(service_->imageExists("busybox:1.35")));
  const std::vector<std::string> keys = run(snapshots->listSnapshots());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(fs::exists(snapshots->snapshotsDir() / keys[0]));
}

TEST_F(InstanceManagerWithMirrorTest, StartsAWebContainerThatPassesItsCheckAndLogs) {
  const fs::path folder = root_ / "apps" / "hello-e2e";
  run(service_->createInstance("hello", "", "e2e", "Hello", folder.string(),
                               {{"ADMIN_PASSWORD", "pw"}, {"SESSION_SECRET", "s3cret"}}, {}));
  const auto loaded = service_->loadTemplate("hello");
  ASSERT_TRUE(loaded);
  const auto web = std::find_if(loaded->containers.begin(), loaded->containers.end(),
                                [](const ContainerConfig& c) { return c.name == "web"; });
  ASSERT_NE(web, loaded->containers.end());
  ASSERT_FALSE(web->healthChecks.empty());
  run(peer_->ensureContainerManager());
  peer_->markStarting("e2e");
  peer_->seedLogs("e2e");

  // The boot returns only once the HTTP check passed on the bridge address.
  const ContainerService::StartedContainer started =
      run(peer_->startContainer(*web, "e2e", *loaded, {}, {}, {}));
  ASSERT_TRUE(started.handle);
  EXPECT_EQ(started.environment.at("ADMIN_PASSWORD"), "pw");
  const auto addresses = peer_->containerIPs();
  ASSERT_TRUE(addresses.contains("e2e-web"));
  const std::string address = addresses.at("e2e-web");
  EXPECT_EQ(started.handle->networkInterfaces().size(), 1u);

  // A request of our own: httpd writes a line for it to the container's log.
  const std::shared_ptr<ContainerLog> log = peer_->containerLog("e2e", "web");
  ASSERT_TRUE(log);
  std::promise<void> subscribed;
  auto nextLine = [&log, &subscribed]() -> asio::awaitable<std::optional<std::string>> {
    AsyncStream<std::string> lines = co_await log->subscribe();
    subscribed.set_value();
    co_return co_await lines.next();
  };
  std::future<std::optional<std::string>> logged = asio::co_spawn(events_, nextLine(), asio::use_future);
  subscribed.get_future().wait();
  EXPECT_EQ(httpStatus(address, 8080), 200);
  const std::optional<std::string> line = logged.get();
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->empty());
  EXPECT_FALSE(run(log->read(0)).empty());

  started.handle->stop();
  peer_->containerManager()->deleteContainer("e2e-web");
  expectNoContainerLeft(*runtime_, "e2e-web");
}

TEST_F(InstanceManagerTest, CreatesAnInstanceAndKeepsItsSettings) {
  const fs::path folder = root_ / "apps" / "hello-e2e";
  const AppInstance created = run(service_->createInstance(
      "hello", "", "e2e", "Hello", folder.string(), {{"ADMIN_PASSWORD", "pw"}, {"SESSION_SECRET", "s3cret"}},
      {{"web/8080/tcp", 28080}}));
  EXPECT_EQ(created.templateVersion, "1.0");
  EXPECT_EQ(fs::path(created.dataPath), folder);
  EXPECT_TRUE(fs::exists(folder / "data" / "data" / "www" / "index.html"));

  const std::vector<ResolvedPort> ports{{"web", 8080, 28081, ExposedPort::TransportProtocol::tcp, std::nullopt, true}};
  EXPECT_FALSE(run(service_->setPortConfiguration("e2e", ports)).restartRequired);
  ResolvedEnvironmentVariable greeting;
  for (const auto& variable : run(service_->getEnvConfiguration("e2e"))) {
    if (variable.name == "GREETING") greeting = variable;
  }
  ASSERT_EQ(greeting.value, "hi");
  greeting.isOverridden = true;
  greeting.value = "hey";
  run(service_->setEnvConfiguration("e2e", {greeting}));
  run(service_->setResourceConfiguration("e2e", {{"web", 128, 512, true}}));

  const auto persisted = run(InstanceStore(root_ / "apps").loadAll());
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].metadata.id, "e2e");
  EXPECT_EQ(persisted[0].metadata.name, "Hello");
  EXPECT_EQ(persisted[0].metadata.templateId, "hello");
  const auto services = persisted[0].override.services();
  ASSERT_TRUE(services.contains("web"));
  const ComposeService& web = services.at("web");
  ASSERT_TRUE(web.ports());
  EXPECT_EQ(web.ports()->front().rawValue(), "28081:8080");
  EXPECT_EQ(web.environment()->at("GREETING"), "hey");
  const auto variables = persisted[0].override.xMirn()->variables;
  ASSERT_TRUE(variables);
  EXPECT_EQ(variables->at("SESSION_SECRET").value, "s3cret");
  EXPECT_EQ(run(service_->getResourceConfiguration("e2e"))[0].memoryMB, 128);
}

TEST_F(InstanceManagerTest, AnImageExistsOnceItWasPulled) {
  const std::string reference = busyboxImage().registryHost + "/library/busybox:1.35";
  EXPECT_FALSE(run(service_->imageExists(reference)));
  runtime::OciImageStore store(root_ / "images", std::make_shared<runtime::ContentStore>(root_ / "images" / "content"));
  store.pull(reference, std::nullopt, true);
  EXPECT_TRUE(run(service_->imageExists(reference)));
}

}  // namespace
}  // namespace mirn::testing
