#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client_fixture.h"
#include "logic/engine_client_error.h"

namespace mirn::testing {
namespace {

using Connection = EngineClientFixture;

std::string socketNotAvailableMessage(EngineClientFixture& fixture, const std::shared_ptr<EngineClient>& client) {
  try {
    fixture.run(client->ping());
  } catch (const EngineClientError& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(Connection, ConstructionConnectsToNothing) {
  EXPECT_EQ(client_->socketPath(), linkPath());
  EXPECT_FALSE(connected());
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

TEST_F(Connection, MissingSocketsAreNamed) {
  const std::string nothing = root_ + "/nothing.sock";
  EXPECT_EQ(socketNotAvailableMessage(*this, makeClient(nothing)), "Engine socket not available at " + nothing);

  const std::string danglingLink = root_ + "/dangling.sock";
  std::filesystem::create_symlink(root_ + "/gone/engine.sock", danglingLink);
  EXPECT_EQ(socketNotAvailableMessage(*this, makeClient(danglingLink)),
            "Engine socket not available at " + root_ + "/gone/engine.sock");
}

TEST_F(Connection, APlainSocketIsUsedAsItIs) {
  const auto client = makeClient(engine_->socketPath());
  EXPECT_EQ(run(client->fdSocketPath()), root_ + "/e1/engine-fd.sock");
  run(client->ping());
  EXPECT_EQ(engine_->callCount("Ping"), 1u);
}

TEST_F(Connection, TheDescriptorSocketLiesBesideTheLinkTarget) {
  std::filesystem::create_directories(root_ + "/e2");
  std::filesystem::remove(linkPath());
  std::filesystem::create_symlink(root_ + "/e2/engine.sock", linkPath());
  EXPECT_EQ(run(client_->fdSocketPath()), root_ + "/e2/engine-fd.sock");
}

TEST_F(Connection, ARestartedEngineIsFoundAfterTheDrop) {
  run(client_->ping());
  EXPECT_TRUE(connected());
  stopEngine();
  EXPECT_TRUE(wire::testing::eventually([this] { return !connected(); }));
  startEngine("e2");
  run(client_->ping());
  EXPECT_EQ(engine_->callCount("Ping"), 1u);
}

TEST_F(Connection, TwoFirstCallsMakeOneChannel) {
  ::testing::internal::CaptureStderr();
  auto first = asio::co_spawn(threads_, client_->ping(), asio::use_future);
  auto second = asio::co_spawn(threads_, client_->ping(), asio::use_future);
  first.get();
  second.get();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  std::size_t connections = 0;
  for (auto at = logged.find("Connected to engine"); at != std::string::npos;
       at = logged.find("Connected to engine", at + 1)) {
    ++connections;
  }
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(engine_->callCount("Ping"), 2u);
}

}  // namespace
}  // namespace mirn::testing
