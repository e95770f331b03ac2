// An instance's removal on the runtime double: what it stops, deletes and
// forgets, with and without the data, during a start or an install, and a
// removal that fails part-way and is repeated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "instance_lifecycle_fixture.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

using runtime::testing::ContainerCallKind;

class InstanceRemovalTest : public InstanceLifecycleFixture {
 protected:
  // The global updates sent while `work` runs.
  std::vector<GlobalStateUpdate> globalUpdatesOf(const std::function<void()>& work) {
    // Subscribing comes before the work so that its first update is caught, and closing comes
    // after it so that the drain has an end to reach. An exception that leaves the work would skip
    // the close, so a test that expects a failure catches it inside the lambda.
    auto updates = peer->globalStateStream()->subscribe();
    work();
    peer->globalStateStream()->close();
    return run(drainStream(updates));
  }
};

TEST_F(InstanceRemovalTest, AnUnknownInstanceFailsAndSendsNothing) {
  const auto updates = globalUpdatesOf([&] {
    EXPECT_EQ(expectContainerError([&] { run(service->removeInstance("ghost", true)); }).kind(),
              ContainerError::Kind::instanceNotFound);
  });
  EXPECT_TRUE(updates.empty());
}

TEST_F(InstanceRemovalTest, WithoutDataTheFolderKeepsItsDataButLosesTheInstanceFile) {
  // A second instance that has to survive: after the removal it must be the sole entry in the
  // order and in the list of the last update.
  install(threeContainers(), "", "keep");
  install(threeContainers());
  // Read after both installs, so that the version + 1 expected below counts the removal alone.
  const std::uint64_t version = peer->orderVersion();
  fs::create_directories(dataPath(kInstance) / "data" / "db");
  auto own = follow();
  const auto updates = globalUpdatesOf([&] { run(service->removeInstance(kInstance, false)); });

  const std::vector<InstanceStateUpdate> ownUpdates = own.ended();
  // The instance's own followers get the removing update and nothing more; the removed one goes to
  // the global stream alone, which carries two.
  ASSERT_EQ(ownUpdates.size(), 1u);
  EXPECT_EQ(ownUpdates[0].eventType, "instance_removing");
  EXPECT_EQ(ownUpdates[0].instance.state, InstanceState::removing);
  // The removing update carries a cancelling progress even though the install has already
  // returned.
  EXPECT_EQ(ownUpdates[0].instance.installProgress,
            (InstallProgress{InstallPhase::cancelling, 0.0, "Cancelling installation..."}));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].eventType, "instance_removing");
  EXPECT_EQ(updates[1].eventType, "instance_removed");
  EXPECT_EQ(updates[1].changedInstanceId, kInstance);
  EXPECT_EQ(updates[1].instanceOrder, std::vector<std::string>{"keep"});
  EXPECT_EQ(updates[1].orderVersion, version + 1);
  ASSERT_EQ(updates[1].instances.size(), 1u);
  EXPECT_EQ(updates[1].instances[0].id, "keep");

  EXPECT_TRUE(fs::exists(dataPath(kInstance) / "data" / "db"));
  EXPECT_FALSE(fs::exists(dataPath(kInstance) / "mirn-compose.yml"));
  EXPECT_FALSE(peer->instances().contains(kInstance));
  EXPECT_FALSE(peer->compose(kInstance));
  // The removed mark is gone once a removal succeeds; after a failed one it stays, as the last
  // test of this suite shows.
  EXPECT_FALSE(peer->isRemoved(kInstance));
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{"keep"});
}

TEST_F(InstanceRemovalTest, WithDataTheFolderGoesAndAMissingFolderIsNoFailure) {
  install(threeContainers());
  // A nested folder makes the data path non-empty, so its deletion has to be recursive.
  fs::create_directories(dataPath(kInstance) / "data" / "db");
  ::testing::internal::CaptureStderr();
  run(service->removeInstance(kInstance, true));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dataPath(kInstance)));
  EXPECT_NE(log.find("Removing data directory: " + dataPath(kInstance).string()), std::string::npos);

  install(threeContainers(), "", "gone");
  // The folder is taken away beforehand. The second capture starts afresh, so the missing log line
  // shows that the deletion was skipped, not tried and failed.
  fs::remove_all(dataPath("gone"));
  ::testing::internal::CaptureStderr();
  run(service->removeInstance("gone", true));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Removing data directory"), std::string::npos);
  EXPECT_FALSE(peer->instances().contains("gone"));
}

TEST_F(InstanceRemovalTest, ADataPathOutsideTheAppsFolderKeepsItsData) {
  install(threeContainers());
  const fs::path outside = root.path() / "elsewhere";
  fs::create_directories(outside / "data");
  // The moved folder needs an instance file of its own, otherwise the check that the file goes
  // would pass without the removal doing anything.
  fs::copy_file(dataPath(kInstance) / "mirn-compose.yml", outside / "mirn-compose.yml");
  // This is a copy, so the changed path has no effect until setInstance stores it.
  AppInstance moved = peer->instances().at(kInstance);
  moved.dataPath = outside.string();
  peer->setInstance(moved);
  // Data removal is asked for, yet outside the apps folder the outcome is the same as without it:
  // only the instance file goes.
  run(service->removeInstance(kInstance, true));
  EXPECT_TRUE(fs::exists(outside / "data"));
  EXPECT_FALSE(fs::exists(outside / "mirn-compose.yml"));
  EXPECT_FALSE(peer->instances().contains(kInstance));
}

TEST_F(InstanceRemovalTest, ARunningInstanceStopsLastStartedFirstDespiteAFailure) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  // Container ids are the instance id and the service name joined by a dash, so this makes the
  // stop of service b fail. The failure is logged and the removal goes on.
  fakeRuntime->container("i-1-b").stopFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::timeout, "still running"));
  ::testing::internal::CaptureStderr();
  run(service->removeInstance(kInstance, false));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to stop container during removal: "), std::string::npos);
  // c stops before a, the reverse of their start. The failed stop of b is absent from the recorded
  // calls, but its record is deleted below like the other two.
  EXPECT_EQ(calls(ContainerCallKind::stop), (std::vector<std::string>{"i-1-c", "i-1-a"}));
  for (const char* id : {"i-1-a", "i-1-b", "i-1-c"}) EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  EXPECT_TRUE(forwarding->listening().empty());
  EXPECT_TRUE(peer->containerIPs().empty());
  EXPECT_FALSE(peer->runningContainers(kInstance));
  EXPECT_FALSE(peer->hasContainerLogs(kInstance));
}

// The removed mark is the removal's own: it goes when the removal ends, also
// for an instance being installed, whose install then finds it unlisted.
TEST_F(InstanceRemovalTest, ARemovalOfAnInstallingInstanceEndsBothMarks) {
  install(threeContainers());
  // Set by hand, with no install running that could clear the mark by itself, so the last check
  // shows the removal clearing it.
  peer->markInstalling(kInstance);
  run(service->removeInstance(kInstance, false));
  EXPECT_FALSE(peer->isRemoved(kInstance));
  EXPECT_FALSE(peer->isInstalling(kInstance));
}

TEST_F(InstanceRemovalTest, AMissingTemplateDeletesNothingFromTheManager) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  // After the stop nothing is running, but the containers still have their records in the manager.
  // With the template gone as well, the removal drops the instance and leaves those records.
  run(service->stopInstance(kInstance));
  fs::remove_all(catalog.path() / "app");
  run(service->removeInstance(kInstance, false));
  EXPECT_TRUE(fakeRuntime->containerRecord("i-1-a"));
  EXPECT_FALSE(peer->instances().contains(kInstance));
}

// Its containers' addresses and readings go by the names the instance
// lists, also when its template is gone from the catalog.
TEST_F(InstanceRemovalTest, ARunningInstanceWhoseTemplateIsGoneLeavesNoAddressOrReading) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  // Without this guard the empty address list expected at the end could pass for an instance that
  // never had an address.
  ASSERT_FALSE(peer->containerIPs().empty());
  peer->setCPUSample("i-1-a");
  fs::remove_all(catalog.path() / "app");
  run(service->removeInstance(kInstance, false));
  EXPECT_TRUE(peer->containerIPs().empty());
  EXPECT_TRUE(peer->cpuSampleKeys().empty());
  EXPECT_FALSE(peer->instances().contains(kInstance));
}

TEST_F(InstanceRemovalTest, ARemovalDuringAStartCancelsItAndWaitsForIt) {
  install(threeContainers());
  runtime::testing::Gate& cStarts = fakeRuntime->container("i-1-c").startGate;
  // Holds the start inside its last container, so that the removal arrives while the instance is
  // partly up.
  cStarts.close();
  auto starting = spawn(service->startInstance(kInstance));
  cStarts.waitUntilParked();
  auto removing = spawn(service->removeInstance(kInstance, true));
  // The start is no longer listed once the removal has cancelled it. Opening the gate before that
  // could let the start finish normally, and the test would depend on timing.
  eventually([&] { return !peer->isStarting(kInstance); });
  cStarts.open();
  const ContainerError cancelled = expectContainerError([&] { starting.get(); });
  EXPECT_EQ(std::string(cancelled.what()), "Failed to start container i-1: Startup was cancelled");
  // The removal finishes only after the cancelled start has wound down, so no container may be
  // running or recorded afterwards.
  removing.get();
  for (const char* id : {"i-1-a", "i-1-b", "i-1-c"}) {
    EXPECT_FALSE(leftRunning(id)) << id;
    EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  }
  EXPECT_FALSE(peer->instances().contains(kInstance));
  EXPECT_FALSE(peer->runningContainers(kInstance));
  // A removed instance does not start again.
  EXPECT_EQ(expectContainerError([&] { run(service->startInstance(kInstance)); }).kind(),
            ContainerError::Kind::instanceNotFound);
}

TEST_F(InstanceRemovalTest, AnOrderThatCannotBeSavedLeavesTheInstanceForARepeat) {
  install(threeContainers());
  const fs::path orderFile = dataRoot() / "mirn-order.json";
  fs::remove(orderFile);
  // A folder with an entry in it takes the order file's place: it can be neither written as a file
  // nor removed as an empty folder, so the save fails.
  fs::create_directories(orderFile / "blocker");
  const std::uint64_t version = peer->orderVersion();
  EXPECT_ANY_THROW(run(service->removeInstance(kInstance, false)));
  // The failed removal keeps what a repeat needs: the listed instance in its removing state, its
  // compose and its file. The order version stays put because no new order was saved.
  const AppInstance left = peer->instances().at(kInstance);
  EXPECT_EQ(left.state, InstanceState::removing);
  EXPECT_TRUE(peer->compose(kInstance));
  EXPECT_TRUE(fs::exists(dataPath(kInstance) / "mirn-compose.yml"));
  EXPECT_EQ(peer->orderVersion(), version);
  EXPECT_TRUE(peer->isRemoved(kInstance));

  // With the path free again, the same call is accepted for an instance already in the removing
  // state. The version ends one above the start, so the failed attempt counted for nothing.
  fs::remove_all(orderFile);
  run(service->removeInstance(kInstance, false));
  EXPECT_FALSE(peer->instances().contains(kInstance));
  EXPECT_FALSE(fs::exists(dataPath(kInstance) / "mirn-compose.yml"));
  EXPECT_EQ(peer->orderVersion(), version + 1);
  EXPECT_FALSE(peer->isRemoved(kInstance));
}

}  // namespace
}  // namespace mirn::testing
