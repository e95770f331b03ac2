// The container manager's set-up on the runtime double, and the snapshot
// store the service opens.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "engine/snapshot_store.h"
#include "models/container_error.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using ContainerManagerSetupTest = ContainerServiceFixture;

// Takes the result of a finished or running set-up: get() waits for it and rethrows what the
// coroutine threw. It also consumes the future, so pass each future once. An empty text means the
// set-up succeeded, which makes a comparison with an expected message fail.
std::string errorText(std::future<void>& outcome) {
  try {
    outcome.get();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST_F(ContainerManagerSetupTest, OverlappingSetUpsMakeOneNetworkAndOneManager) {
  start();
  // Closed before the first set-up starts, so that one parks inside the network's creation and the
  // other two arrive while it is unfinished.
  fakeRuntime->networkGate.close();
  ::testing::internal::CaptureStderr();
  std::vector<std::future<void>> setUps;
  for (int i = 0; i < 3; ++i) setUps.push_back(spawn(peer->ensureContainerManager()));
  fakeRuntime->networkGate.waitUntilParked();
  // Of three set-ups one does the work and two join it, hence 2. Opening the gate before both are
  // counted could let a late one find the finished manager, and the overlap would go untested.
  eventually([&] { return peer->joinedManagerSetups() == 2; });
  fakeRuntime->networkGate.open();
  for (auto& setUp : setUps) setUp.get();
  // A later set-up reuses the manager.
  run(peer->ensureContainerManager());
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(fakeRuntime->networksCreated(), 1);
  EXPECT_EQ(fakeRuntime->managersCreated(), 1);
  EXPECT_NE(peer->containerManager(), nullptr);
  EXPECT_NE(log.find("Creating ContainerManager with runtime: the runtime double"), std::string::npos);
  EXPECT_NE(log.find("Creating bridge network for container-to-container communication"), std::string::npos);
  EXPECT_NE(log.find("bridge network created for container networking"), std::string::npos);
  EXPECT_NE(log.find("ContainerManager created successfully with networking enabled"), std::string::npos);
}

TEST_F(ContainerManagerSetupTest, AnUnavailableRuntimeFailsEverySetUpAsAnUnsupportedPlatform) {
  fakeRuntime->availabilityFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::unsupported, "crun is missing"));
  start();
  // The second attempt shows that a failure is not remembered as a finished set-up: it reports the
  // same kind and logs the same line again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStderr();
    try {
      run(peer->ensureContainerManager());
      ADD_FAILURE() << "the set-up succeeded";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.kind(), ContainerError::Kind::unsupportedPlatform);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Container runtime not found - unsupported platform"), std::string::npos);
  }
  // Still zero after two attempts, so the availability failure stops a set-up before it reaches
  // the network.
  EXPECT_EQ(fakeRuntime->networksCreated(), 0);
  EXPECT_EQ(fakeRuntime->managersCreated(), 0);
}

TEST_F(ContainerManagerSetupTest, AFailedSetUpIsSharedByThoseWhoJoinedAndTheNextTriesAgain) {
  struct Case {
    const char* name;
    bool networkFails;
    // What the failed set-up leaves for the next one.
    bool networkKept;
  };
  // A refused network leaves nothing behind. A refused manager comes after the network was made,
  // so that network stays for the next attempt.
  for (const Case& c : {Case{"network", true, false}, Case{"manager", false, true}}) {
    SCOPED_TRACE(c.name);
    // A fresh double per case starts the counts at zero. Both cases end at one network: in the
    // first the retry makes it, in the second the failed attempt did.
    fakeRuntime = std::make_shared<runtime::testing::FakeRuntime>();
    start();
    const auto failure = std::make_exception_ptr(std::runtime_error(std::string(c.name) + " refused"));
    (c.networkFails ? fakeRuntime->networkFailure : fakeRuntime->managerFailure) = failure;
    // The gate belongs to the step that will fail, so the first set-up is held there while the
    // second joins it.
    runtime::testing::Gate& gate = c.networkFails ? fakeRuntime->networkGate : fakeRuntime->managerGate;
    gate.close();
    ::testing::internal::CaptureStderr();
    auto first = spawn(peer->ensureContainerManager());
    gate.waitUntilParked();
    auto joined = spawn(peer->ensureContainerManager());
    eventually([&] { return peer->joinedManagerSetups() == 1; });
    gate.open();
    EXPECT_EQ(errorText(first), std::string(c.name) + " refused");
    EXPECT_EQ(errorText(joined), std::string(c.name) + " refused");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // This line is logged for a refused manager and is absent when the network was refused.
    EXPECT_EQ(log.find("Failed to create ContainerManager") != std::string::npos, !c.networkFails) << log;
    EXPECT_EQ(peer->containerManager(), nullptr);
    EXPECT_EQ(peer->sharedNetwork() != nullptr, c.networkKept);

    // Both are cleared, though one was set, so the retry can succeed in either case.
    fakeRuntime->networkFailure = nullptr;
    fakeRuntime->managerFailure = nullptr;
    ::testing::internal::CaptureStderr();
    run(peer->ensureContainerManager());
    const std::string retryLog = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(peer->containerManager(), nullptr);
    EXPECT_EQ(fakeRuntime->networksCreated(), 1);
    EXPECT_EQ(fakeRuntime->managersCreated(), 1);
    // A kept network is used as it is.
    EXPECT_EQ(retryLog.find("Creating bridge network") == std::string::npos, c.networkKept);
    peer.reset();
    service.reset();
  }
}

TEST_F(ContainerManagerSetupTest, TheSnapshotStoreOpensAtTheBaseFolderOrIsLeftAbsent) {
  start();
  EXPECT_EQ(peer->snapshotStore(), nullptr);
  // A base folder that is a file cannot hold the store.
  const std::filesystem::path blocked = root.path() / "blocked";
  std::ofstream(blocked) << "a file";
  // The service from start() is let go before another is created on the same data root.
  peer.reset();
  service.reset();
  auto deps = dependencies();
  deps.snapshotBaseFolder = blocked;
  service = ContainerService::create(dataRoot(), deps);
  peer = std::make_unique<ContainerServiceTestPeer>(service);
  ::testing::internal::CaptureStderr();
  // Returns normally although the store cannot be opened: the failure goes to the log and the
  // store stays null.
  run(peer->openSnapshotStore());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to initialize snapshot store: "),
            std::string::npos);
  EXPECT_EQ(peer->snapshotStore(), nullptr);

  peer.reset();
  service.reset();
  // The test does not make this folder itself. The store then keeps its data in a "snapshots"
  // folder below it.
  deps.snapshotBaseFolder = root.path() / "snapshots-base";
  service = ContainerService::create(dataRoot(), deps);
  peer = std::make_unique<ContainerServiceTestPeer>(service);
  run(peer->openSnapshotStore());
  ASSERT_NE(peer->snapshotStore(), nullptr);
  EXPECT_EQ(peer->snapshotStore()->snapshotsDir(), root.path() / "snapshots-base" / "snapshots");
}

}  // namespace
}  // namespace mirn::testing
