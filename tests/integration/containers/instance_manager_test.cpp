// The instance manager over the Linux runtime, on a data root of its own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/http_probe.h"
#include "containers/instance_manager_support.h"
#include "engine/container_service/container_service.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service_test_peer.h"
#include "engine/snapshot_store.h"
#include "logic/container_log.h"
#include "logic/registry_mirror.h"
#include "registry/test_registry.h"
#include "models/container_error.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// Every container stop in call order: the stop order is the instance
// manager's, which the containers cannot show.
class RecordedStops {
 public:
  // A stop can come from a pool thread while the test body reads the list from its own thread, so
  // writer and reader take the same lock.
  void add(const std::string& key) {
    const std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  std::vector<std::string> keys() const {
    // Returns a copy made under the lock, so a caller can compare it at leisure while later stops
    // are still being added.
    const std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
};

// Gives a test a service on a temporary data root. The test body stays on its own thread and waits
// on futures, while coroutines run on `events_`. The hooks wrap only the runtime handed to the
// service; `runtime_` remains the plain one, for the tests to inspect directly.
class InstanceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    root_ = makeTemporaryFolder("mirn-instance-manager");
    runtime_ = std::make_shared<runtime::LinuxRuntime>(root_.string());
    ContainerService::Dependencies deps =
        linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base");
    // An empty path keeps the catalog from linuxDependencies(). A derived fixture that wants its
    // own has to fill `catalogRoot_` before this SetUp runs, because the dependencies are moved
    // into the service just below.
    if (!catalogRoot_.empty()) deps.catalog = CatalogLoader(catalogRoot_);
    // Every runtime call goes through the hooks, which note the order of stops.
    deps.runtime =
        hookedRuntime(runtime_, {.beforeStop = [stops = stops_](const std::string& key) { stops->add(key); }});
    // Comes last because `deps` is given away here: the catalog and the hooked runtime must
    // already be in it.
    service_ = ContainerService::create(root_, std::move(deps));
  }
  void TearDown() override {
    // The order matters. The service is let go first, then join() waits for the coroutines still
    // on `events_`, and only then for the runtime pool, which those coroutines may still be
    // handing work to. Folders are removed once neither pool can use them.
    service_.reset();
    events_.join();
    runtimePool_.join();
    // As the engine's clean end: nothing of this data root stays in /run.
    runtime_->removeEmptyFolders();
    // With an error code remove_all() reports a failure instead of throwing, so a folder that
    // cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs a coroutine on `events_` and blocks until it ends; an exception thrown in it is rethrown
  // here by get(). Call it from the test's thread only: on the single thread of `events_` it would
  // wait for itself.
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(events_, std::move(work), asio::use_future).get();
  }

  // One thread, so coroutines here take turns and switch only where they suspend. Anything that
  // blocks this thread holds up all of them.
  asio::thread_pool events_{1};
  asio::thread_pool runtimePool_{4};
  fs::path root_;
  // Another catalog than the fixture one, when set before SetUp.
  fs::path catalogRoot_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
  // The stop hook holds its own copy of this pointer, so the list stays valid for as long as the
  // hook can be called.
  std::shared_ptr<RecordedStops> stops_ = std::make_shared<RecordedStops>();
  // Declared after the pools and the runtime, so it is also destroyed before them, as members go
  // in reverse order.
  std::shared_ptr<ContainerService> service_;
};

// The fixture catalog names "busybox:1.35" on docker.io; the loopback
// registry stands in for it as its mirror, in this process's own defaults
// (the configuration folder is a temporary one).
class InstanceManagerWithMirrorTest : public InstanceManagerTest {
 protected:
  void SetUp() override {
    // The mirror is set for the whole process, not for one service, so it has to be in place
    // before the first pull and is taken back in TearDown.
    RegistryMirror::set("docker.io", "http://" + busyboxImage().registryHost);
    InstanceManagerTest::SetUp();
    peer_ = std::make_unique<ContainerServiceTestPeer>(service_);
    // SetUp only creates the service and does not initialize it, so the snapshot store is opened
    // here by hand.
    run(peer_->openSnapshotStore());
  }
  void TearDown() override {
    // Undoes SetUp backwards: the peer goes before the service it was made from, and the mirror
    // goes last, once the base TearDown has joined the pools and no pull can be running.
    peer_.reset();
    InstanceManagerTest::TearDown();
    RegistryMirror::remove("docker.io");
  }

  std::unique_ptr<ContainerServiceTestPeer> peer_;
};

TEST_F(InstanceManagerWithMirrorTest, PullsThroughTheMirrorIntoASnapshot) {
  const std::shared_ptr<SnapshotStore> snapshots = peer_->snapshotStore();
  ASSERT_TRUE(snapshots);
  // The context takes the snapshot store as a bare pointer; the shared pointer above keeps the
  // store alive until the pull has ended.
  const ImageInfo info = run(pullImage(
      "busybox:1.35", ImagePullContext{.imageStore = peer_->imageStore(), .runtimePool = runtimePool_,
                                       .snapshotStore = snapshots.get()}));
  // The reference stays the one asked for, although the bytes came from the mirror's host.
  EXPECT_EQ(info.reference, "busybox:1.35");
  // The size is that of the host's platform alone, so the expected value is worked out for that
  // platform too.
  EXPECT_EQ(info.sizeBytes, busyboxImage().record->sizeFor(runtime::Platform::host()));
  EXPECT_GT(info.sizeBytes, 0);
  EXPECT_TRUE(run(service_->imageExists("busybox:1.35")));
  const std::vector<std::string> keys = run(snapshots->listSnapshots());
  // One pull makes exactly one snapshot, and its key is the name of its entry in the snapshots
  // folder.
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
  // Without a check the start below would have nothing to wait for, and its return would prove
  // nothing.
  ASSERT_FALSE(web->healthChecks.empty());
  // startInstance() is bypassed here, so the test does the preparation itself before it starts the
  // one container: the manager, the starting mark and the logs.
  run(peer_->ensureContainerManager());
  peer_->markStarting("e2e");
  peer_->seedLogs("e2e");

  // The boot returns only once the HTTP check passed on the bridge address.
  const ContainerService::StartedContainer started =
      run(peer_->startContainer(*web, "e2e", *loaded, {}, {}, {}));
  ASSERT_TRUE(started.handle);
  EXPECT_EQ(started.environment.at("ADMIN_PASSWORD"), "pw");
  const auto addresses = peer_->containerIPs();
  // Containers are keyed by instance id and container name: "e2e" and "web" give "e2e-web".
  ASSERT_TRUE(addresses.contains("e2e-web"));
  const std::string address = addresses.at("e2e-web");
  EXPECT_EQ(started.handle->networkInterfaces().size(), 1u);

  // A request of our own: httpd writes a line for it to the container's log.
  const std::shared_ptr<ContainerLog> log = peer_->containerLog("e2e", "web");
  ASSERT_TRUE(log);
  // Tells the test that the subscription exists. If the request went out earlier, its line could
  // be written before anyone listened, and next() might wait for a line that does not come.
  std::promise<void> subscribed;
  // The closure is a named variable on purpose. A coroutine lambda reads its captures from the
  // closure object, so that object must live until the coroutine ends, here at logged.get().
  auto nextLine = [&log, &subscribed]() -> asio::awaitable<std::optional<std::string>> {
    AsyncStream<std::string> lines = co_await log->subscribe();
    subscribed.set_value();
    co_return co_await lines.next();
  };
  std::future<std::optional<std::string>> logged = asio::co_spawn(events_, nextLine(), asio::use_future);
  // Blocks the test's thread, not `events_`, where the coroutine has to reach set_value().
  subscribed.get_future().wait();
  EXPECT_EQ(httpStatus(address, 8080), 200);
  // Waits for the line the request caused. An empty optional would mean that the stream ended
  // without one.
  const std::optional<std::string> line = logged.get();
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->empty());
  EXPECT_FALSE(run(log->read(0)).empty());

  // The container was started through the peer, so it is stopped and deleted by hand as well,
  // without stopInstance() or removeInstance().
  started.handle->stop();
  peer_->containerManager()->deleteContainer("e2e-web");
  expectNoContainerLeft(*runtime_, "e2e-web");
}

TEST_F(InstanceManagerWithMirrorTest, StartsAPairByLevelForwardsItsPortRunsCommandsStopsAndRemovesIt) {
  const fs::path folder = root_ / "apps" / "pair-e2e";
  // Any free port will do, so the test does not collide with a service that already listens on the
  // host.
  const int webPort = freeLoopbackPort();
  // The key of a port is container, container port and protocol; the value is the host port that
  // leads to it.
  run(service_->createInstance("pair", "", "e2e", "Pair", folder.string(), {}, {{"web/8080/tcp", webPort}}));

  const AppInstance started = run(service_->startInstance("e2e"));
  EXPECT_EQ(started.state, InstanceState::running);
  EXPECT_TRUE(started.portConflicts.empty());
  // db is web's dependency: it came up first.
  EXPECT_EQ(peer_->runningContainers("e2e"), (std::vector<std::string>{"e2e-db", "e2e-web"}));
  // Any HTTP status shows that the forwarding works. httpStatus() gives 0 when there is no answer,
  // which the same call expects after the stop.
  EXPECT_GT(httpStatus("127.0.0.1", webPort), 0);

  const ExecResult result = run(service_->execCommand("e2e", "web", {"sh", "-c", "echo ok; exit 3"}));
  // A command that fails is still a result, not an exception: the 3 from `exit 3` arrives as the
  // exit code, next to what was printed before it.
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.standardOutput, "ok\n");

  const AppInstance stopped = run(service_->stopInstance("e2e"));
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  // Stops run against the order of the start: web depends on db, so web goes first and does not
  // lose db while it still runs.
  EXPECT_EQ(stops_->keys(), (std::vector<std::string>{"e2e-web", "e2e-db"}));
  EXPECT_EQ(httpStatus("127.0.0.1", webPort, std::chrono::seconds(1)), 0);

  run(service_->removeInstance("e2e", true));
  EXPECT_FALSE(fs::exists(folder));
  expectNoContainerLeft(*runtime_, "e2e-web");
  expectNoContainerLeft(*runtime_, "e2e-db");
}

// A catalog of one template, "gated": a container whose check marks each
// attempt in its volume and passes only once the test has put a file there.
class InstanceManagerGatedCheckTest : public InstanceManagerWithMirrorTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which reads it to choose the catalog. The files below must be
    // written by then as well; each stream is a temporary that closes its file at the end of its
    // statement.
    catalogRoot_ = makeTemporaryFolder("mirn-gated-catalog");
    fs::create_directories(catalogRoot_ / "gated" / "mirn-compose");
    std::ofstream(catalogRoot_ / "gated" / "manifest.yaml") << "id: gated\nname: Gated\ndescription: d\nicon: icon.png\n";
    // The check leaves /gate/checked and then fails for as long as /gate/open is missing. With 600
    // retries one second apart it goes on for about ten minutes, well past the two minutes of
    // waitUntil(), so it does not give up by itself while a test is acting.
    std::ofstream(catalogRoot_ / "gated" / "mirn-compose" / "v1.0.yaml")
        << "services:\n"
           "  app:\n"
           "    image: busybox:1.35\n"
           "    command: [\"sleep\", \"3600\"]\n"
           "    volumes:\n"
           "      - ./gate:/gate\n"
           "    x-mirn:\n"
           "      healthChecks:\n"
           "        - {type: command, description: gate open, command: [\"sh\", \"-c\", \"touch /gate/checked;"
           " test -f /gate/open\"], intervalSeconds: 1, timeoutSeconds: 5, retries: 600, startPeriodSeconds: 0}\n";
    InstanceManagerWithMirrorTest::SetUp();
  }
  void TearDown() override {
    // The service and its pools end first; only then is the catalog they were given removed.
    InstanceManagerWithMirrorTest::TearDown();
    std::error_code ignored;
    fs::remove_all(catalogRoot_, ignored);
  }

  // Waits until `condition` holds, at most two minutes.
  template <class Condition>
  static bool waitUntil(Condition condition) {
    // The steady clock is used because a change of the system's time must not shorten or stretch
    // the wait. The condition is tested before the deadline, so it is tried at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(InstanceManagerGatedCheckTest, AStopAndARemovalDuringAHealthCheckLeaveNothingOfTheInstance) {
  const fs::path folder = root_ / "apps" / "gated-e2e";
  run(service_->createInstance("gated", "", "e2e", "Gated", folder.string(), {}, {}));
  // Spawned without waiting, unlike run(): the start cannot end before the stop below, and the
  // test has to go on in the meantime.
  auto starting = asio::co_spawn(events_, service_->startInstance("e2e"), asio::use_future);
  // The container runs and its check has been tried: the start is in its check.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "data" / "gate" / "checked"); }));
  // The stop ends the check at once (its command killed), and the removal
  // comes after it: nothing opens the gate.
  auto stopping = asio::co_spawn(events_, service_->stopInstance("e2e"), asio::use_future);
  // Spawned before the stop's result is fetched, so the removal is requested while the start and
  // the stop may both still be under way.
  auto removing = asio::co_spawn(events_, service_->removeInstance("e2e", true), asio::use_future);

  // The cancelled start reports itself through its future. ADD_FAILURE() lets the test go on, so
  // the two other futures are still collected; FAIL() would leave the function.
  try {
    starting.get();
    ADD_FAILURE() << "the start ended running";
  } catch (const ContainerError& error) {
    EXPECT_EQ(error.underlying(), "Startup was cancelled");
  }
  EXPECT_EQ(stopping.get().state, InstanceState::stopped);
  removing.get();

  // Asks the OCI runtime itself, whose ids are not the container names: ociIdFor() translates
  // "e2e-app" first.
  const std::vector<std::string> listed = runtime_->host().ociRuntime()->list();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), runtime::ContainerHost::ociIdFor("e2e-app")), 0);
  expectNoContainerLeft(*runtime_, "e2e-app");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(run(service_->listInstances()).empty());

  // The next engine start finds nothing of it.
  const std::shared_ptr<ContainerService> next = ContainerService::create(
      root_, linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base"));
  // A second service on the same data root reads what is on disk, so a leftover record would show
  // here even if the first service had forgotten it.
  run(next->initialize());
  EXPECT_TRUE(run(next->listInstances()).empty());
  EXPECT_TRUE(run(next->getInstanceOrder()).empty());
}

// The instance manager's part of a Shutdown that stops the containers, while
// a start waits in its health check, which the listing still shows starting:
// without the runtime's own sweep, nothing of the instance is left when it
// returns, and the next engine start finds the instance stopped.
TEST_F(InstanceManagerGatedCheckTest, AShutdownDuringAHealthCheckLeavesNoContainerRunning) {
  const fs::path folder = root_ / "apps" / "gated-e2e";
  run(service_->createInstance("gated", "", "e2e", "Gated", folder.string(), {}, {}));
  // The start is left running in its check, as the shutdown has to find it there.
  auto starting = asio::co_spawn(events_, service_->startInstance("e2e"), asio::use_future);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "data" / "gate" / "checked"); }));
  // The shutdown ends the start and its check at once: nothing opens the
  // gate.
  auto shutdown = asio::co_spawn(events_, service_->stopEverythingForShutdown(), asio::use_future);
  EXPECT_TRUE(shutdown.get().empty());

  try {
    starting.get();
    ADD_FAILURE() << "the start ended running";
  } catch (const ContainerError& error) {
    EXPECT_EQ(error.underlying(), "Startup was cancelled");
  }
  const std::vector<std::string> listed = runtime_->host().ociRuntime()->list();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), runtime::ContainerHost::ociIdFor("e2e-app")), 0);
  // A shutdown stops an instance but does not remove it, so it is still listed, and as stopped
  // although its start did not finish.
  const std::vector<AppInstance> instances = run(service_->listInstances());
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances.front().state, InstanceState::stopped);

  const std::shared_ptr<ContainerService> next = ContainerService::create(
      root_, linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base"));
  run(next->initialize());
  const std::vector<AppInstance> restored = run(next->listInstances());
  ASSERT_EQ(restored.size(), 1u);
  // The state read back from disk must be settled too: an interrupted start must not come back as
  // starting.
  EXPECT_EQ(restored.front().state, InstanceState::stopped);
  run(next->removeInstance("e2e", true));
}

TEST_F(InstanceManagerTest, CreatesAnInstanceAndKeepsItsSettings) {
  const fs::path folder = root_ / "apps" / "hello-e2e";
  const AppInstance created = run(service_->createInstance(
      "hello", "", "e2e", "Hello", folder.string(), {{"ADMIN_PASSWORD", "pw"}, {"SESSION_SECRET", "s3cret"}},
      {{"web/8080/tcp", 28080}}));
  EXPECT_EQ(created.templateVersion, "1.0");
  EXPECT_EQ(fs::path(created.dataPath), folder);
  // No container has run yet, so this file was put into the data folder by createInstance().
  EXPECT_TRUE(fs::exists(folder / "data" / "data" / "www" / "index.html"));

  // Moves the host port from the 28080 given at creation to 28081; the checks below look for the
  // new one.
  const std::vector<ResolvedPort> ports{{"web", 8080, 28081, ExposedPort::TransportProtocol::tcp, std::nullopt, true}};
  EXPECT_FALSE(run(service_->setPortConfiguration("e2e", ports)).restartRequired);
  // Stays empty if the loop finds no GREETING, so the assertion below catches a missing variable
  // as well as a wrong default.
  ResolvedEnvironmentVariable greeting;
  for (const auto& variable : run(service_->getEnvConfiguration("e2e"))) {
    if (variable.name == "GREETING") greeting = variable;
  }
  ASSERT_EQ(greeting.value, "hi");
  // The changed value is marked as an override, which is what the persisted file is later checked
  // for.
  greeting.isOverridden = true;
  greeting.value = "hey";
  run(service_->setEnvConfiguration("e2e", {greeting}));
  run(service_->setResourceConfiguration("e2e", {{"web", 128, 512, true}}));

  // A fresh store reads the files again, so the values below come from disk and not from the
  // service's memory.
  const auto persisted = run(InstanceStore(OwnFolder::resolve(root_)).loadAll()).instances;
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].metadata.id, "e2e");
  EXPECT_EQ(persisted[0].metadata.name, "Hello");
  EXPECT_EQ(persisted[0].metadata.templateId, "hello");
  const auto services = persisted[0].override.services();
  ASSERT_TRUE(services.contains("web"));
  const ComposeService& web = services.at("web");
  ASSERT_TRUE(web.ports());
  // Host port before container port, and only the later setting: 28081 leads to 8080.
  EXPECT_EQ(web.ports()->front().rawValue(), "28081:8080");
  EXPECT_EQ(web.environment()->at("GREETING"), "hey");
  const auto variables = persisted[0].override.xMirn()->variables;
  ASSERT_TRUE(variables);
  EXPECT_EQ(variables->at("SESSION_SECRET").value, "s3cret");
  EXPECT_EQ(run(service_->getResourceConfiguration("e2e"))[0].memoryMB, 128);
}

TEST_F(InstanceManagerTest, AnImageExistsOnceItWasPulled) {
  // This fixture sets no mirror, so the reference names the loopback registry itself.
  const std::string reference = busyboxImage().registryHost + "/library/busybox:1.35";
  EXPECT_FALSE(run(service_->imageExists(reference)));
  // A separate store on the service's image folder: the service learns of the pull only through
  // what it finds on disk.
  runtime::OciImageStore store(root_ / "images", std::make_shared<runtime::ContentStore>(root_ / "images" / "content"));
  store.pull(reference, std::nullopt, true);
  EXPECT_TRUE(run(service_->imageExists(reference)));
}

}  // namespace
}  // namespace mirn::testing
