/*
 * Checks what constructing the service leaves on disk and in the log, and how it fails. Tests
 * prepare the data root or the runtime double first, call start(), and then inspect folders,
 * captured stderr and the peer. An unavailable runtime is tolerated and recorded in the status,
 * while a store that can't be opened ends construction with an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "container_service_fixture.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using ConstructionTest = ContainerServiceFixture;

TEST_F(ConstructionTest, MakesTheDataRootAndOpensTheStoresInIt) {
  ::testing::internal::CaptureStderr();
  // The capture has to be running already, since the lines checked below are written during
  // construction.
  start();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(std::filesystem::is_directory(dataRoot() / "apps"));
  EXPECT_TRUE(std::filesystem::is_directory(dataRoot() / "images" / "content"));
  // Compares the full mode, so access for group or others would fail this as much as a missing
  // owner bit.
  EXPECT_EQ(std::filesystem::status(dataRoot() / "images").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(imagesFolderOpened, dataRoot() / "images");
  // Construction writes no order file; the empty order at version 0 below exists in memory alone.
  EXPECT_FALSE(std::filesystem::exists(dataRoot() / "mirn-order.json"));
  EXPECT_NE(log.find("Initializing ContainerService with appRoot: " + dataRoot().string()), std::string::npos);
  EXPECT_NE(log.find("Using container runtime: the runtime double"), std::string::npos);
  EXPECT_TRUE(peer->runtimeStatus().available);

  EXPECT_TRUE(run(service->listInstances()).empty());
  EXPECT_TRUE(peer->instanceOrder().empty());
  EXPECT_EQ(peer->orderVersion(), 0u);
}

TEST_F(ConstructionTest, AnUnavailableRuntimeIsLoggedAndConstructionGoesOn) {
  // Set before start(), because construction itself asks whether the runtime is available.
  fakeRuntime->availabilityFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::unsupported, "crun is missing"));
  ::testing::internal::CaptureStderr();
  start();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("Container runtime not found - container operations will fail"), std::string::npos);
  EXPECT_NE(log.find("crun is missing"), std::string::npos);
  EXPECT_FALSE(peer->runtimeStatus().available);
  EXPECT_NE(peer->runtimeStatus().reason.find("crun is missing"), std::string::npos);
}

TEST_F(ConstructionTest, AStoreThatCannotBeOpenedFailsNamingItsFolder) {
  std::filesystem::create_directories(dataRoot());
  // A regular file where the folder belongs makes creating it fail, whatever rights the test runs
  // with.
  std::ofstream(dataRoot() / "apps") << "not a folder";
  try {
    start();
    FAIL() << "construction succeeded";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("instance store"), std::string::npos) << text;
    EXPECT_NE(text.find((dataRoot() / "apps").string()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace mirn::testing
