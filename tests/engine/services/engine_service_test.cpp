/*
 * Takes an engine service through the two ends of its life: coming up on a data root, and
 * answering a shutdown request before it ends the process. The tests of the first kind build a
 * further service beside the fixture's, where create runs the migrations and makes the objects and
 * initialize then restores the instances. The shutdown goes through the stub to the service being
 * served, and the manual clock decides when the exit follows.
 */
#include "engine/services/engine_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/migrations/migration_runner.h"
#include "engine_service_fixture.h"
#include "log_capture.h"
#include "unary_calls.h"

namespace mirn::testing {
namespace {

using wire::testing::eventually;

// A first start: the data root does not exist yet.
TEST_F(EngineServiceTest, CreateMakesTheDataRootRunsTheMigrationsAndMakesBothObjects) {
  const std::filesystem::path freshRoot = root.path() / "fresh" / "root";
  const LogCapture log;
  std::shared_ptr<EngineService> fresh =
      runner.run(EngineService::create(OwnFolder::resolve(freshRoot), dependencies()));
  EXPECT_TRUE(std::filesystem::exists(freshRoot / MigrationRunner::kStateFileName));
  EXPECT_NE(fresh->containerService(), nullptr);
  EXPECT_NE(fresh->processRegistry(), nullptr);
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: "
                          "EngineService initialized with dataPath: " + freshRoot.string()));
  runner.run(fresh->initialize());
  EXPECT_TRUE(log.waitFor("Initializing EngineService..."));
  EXPECT_TRUE(log.waitFor("EngineService initialization complete"));
}

// An instance made before restarts as stopped with the next engine's start-up.
TEST_F(EngineServiceTest, InitializeRestoresTheInstancesOfTheDataRoot) {
  createPair("i1");
  std::shared_ptr<EngineService> next =
      runner.run(EngineService::create(OwnFolder::resolve(dataRoot()), dependencies()));
  // Create alone leaves the list empty although the folder of i1 is on disk; the instance appears
  // once initialize has run.
  EXPECT_TRUE(runner.run(next->containerService()->listInstances()).empty());
  runner.run(next->initialize());
  const std::vector<AppInstance> restored = runner.run(next->containerService()->listInstances());
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored.front().id, "i1");
  EXPECT_EQ(restored.front().state, InstanceState::stopped);
}

// The state file exists but is not JSON, so create throws while it handles the migrations. The log
// and the absent apps folder show that it got no further.
TEST_F(EngineServiceTest, AFailingMigrationFailsCreateAndMakesNoInstanceManager) {
  const std::filesystem::path otherRoot = root.path() / "other";
  std::filesystem::create_directories(otherRoot);
  std::ofstream(otherRoot / MigrationRunner::kStateFileName) << "not json";
  const LogCapture log;
  // The executor alone is filled in, since create must fail before it needs a runtime, a catalog
  // or an image store.
  EngineServiceDependencies dependencies;
  dependencies.containerService.executor = runner.context().get_executor();
  EXPECT_ANY_THROW(runner.run(EngineService::create(OwnFolder::resolve(otherRoot), std::move(dependencies))));
  EXPECT_EQ(log.contents().find("ContainerService"), std::string::npos) << log.contents();
  EXPECT_EQ(log.contents().find("EngineService initialized"), std::string::npos) << log.contents();
  EXPECT_FALSE(std::filesystem::exists(otherRoot / "apps"));
}

TEST_F(EngineServiceTest, ShutdownWithoutStoppingRepliesThenEndsTheProcessAfterTheDelay) {
  const LogCapture log;
  createPair("i1");
  v1::ShutdownRequest request;
  request.set_stop_containers(false);
  // Other work may already sleep on the clock, so the test looks for a rise above this count
  // rather than for a fixed number.
  const std::size_t sleepingBefore = clocks->sleeping();
  const auto answer = unary(*stub, &Stub::Shutdown, request);
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(exitCalls, 0);

  // The exit timer is armed once it sleeps on the clock.
  ASSERT_TRUE(eventually([&] { return clocks->sleeping() > sleepingBefore; }));
  // Time moved before the timer sleeps would not count towards its delay, hence the wait above.
  // After these 99 ms the process must still live; advanceUntilExit then adds single milliseconds
  // until it ends.
  clocks->advance(std::chrono::milliseconds(99));
  EXPECT_EQ(exitCalls, 0);
  ASSERT_TRUE(advanceUntilExit());
  EXPECT_EQ(exitCalls, 1);
  // The harness starts exitStatus at -1, so 0 can come only from the exit call.
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(fakeRuntime->deleteAllCalls(), 0);
  EXPECT_TRUE(log.waitFor("Shutdown RPC request, stopContainers: false"));
  EXPECT_TRUE(log.waitFor("Shutdown requested, stopContainers: false"));
}

}  // namespace
}  // namespace mirn::testing
