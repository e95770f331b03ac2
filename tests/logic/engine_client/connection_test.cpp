/*
 * Checks how the client finds its engine: which path it dials, when it opens a channel, how it
 * recovers from a drop, and which folders it turns down. The fixture links `engine.sock` to a
 * running fake engine, and each test pings through that link, moves it, or spoils the folders
 * around it. The fake engine's own count of `Ping` calls then tells whether a call really reached
 * it, whatever the client reported.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client_fixture.h"
#include "logic/engine_client_error.h"
#include "platform/private_directory.h"

namespace mirn::testing {
namespace {

using Connection = EngineClientFixture;

// A ping that succeeds yields "no error", so a failing comparison shows that text next to the
// expected one. Exceptions of types other than EngineClientError pass through and fail the test.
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

// The dangling link is reported by its target, `<root>/gone/engine.sock`, and not by its own path.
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

// The folder `e2` exists but holds no socket, so the answer comes from where the link leads and
// needs no running engine. The old link goes first because create_symlink fails on a path that is
// taken.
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
  // The client notices the drop on the pool's threads some time after the engine stops, hence the
  // wait.
  EXPECT_TRUE(wire::testing::eventually([this] { return !connected(); }));
  startEngine("e2");
  run(client_->ping());
  // startEngine() made a new FakeEngine with a count of its own, so the ping to the first engine
  // is not in this 1.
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
  // Each search starts one character past the last hit; from the hit itself it would find the same
  // text forever.
  for (auto at = logged.find("Connected to engine"); at != std::string::npos;
       at = logged.find("Connected to engine", at + 1)) {
    ++connections;
  }
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(engine_->callCount("Ping"), 2u);
}

// The data root's link leads into the engine's socket folder, in a base the
// engine chose: the client talks there only when neither folder is open to
// writes of another user, who could have put sockets of their own there.
struct FolderCase {
  const char* name;
  // "e1", the folder of the socket, or "" for its base.
  std::string folder;
  // Replaces the folder's whole mode, as std::filesystem::permissions() does by default.
  std::filesystem::perms permissions;
  bool nobodys;
};

class SocketFolders : public EngineClientFixture, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SocketFolders, OpenToAnotherUserAreRefused) {
  const FolderCase& c = GetParam();
  if (c.nobodys && ::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const std::filesystem::path base(root_);
  // Joining an empty name would append a separator, and the path would no longer match the one in
  // the expected message.
  const std::filesystem::path folder = c.folder.empty() ? base : base / c.folder;
  std::filesystem::permissions(folder, c.permissions);
  if (c.nobodys) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  std::string refusal = "no error";
  try {
    run(client_->ping());
  } catch (const SocketDirectoryError& error) {
    refusal = error.what();
  }
  EXPECT_EQ(refusal, "Socket directory " + folder.string() + " is not private");
  // The engine is up and linked, so the zero shows that the refusal came before any call was sent.
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
  EXPECT_THROW(run(client_->fdSocketPath()), SocketDirectoryError);
}

constexpr auto kOwnerAll = std::filesystem::perms::owner_all;

// The modes are 0770, 0707 and 01777 where others may write; the sticky bit does not make a shared
// base acceptable. The cases of another user keep 0700, so ownership alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketFolders,
    ::testing::Values(FolderCase{"SocketFolderGroupMayWrite", "e1", kOwnerAll | std::filesystem::perms::group_all, false},
                      FolderCase{"SocketFolderOthersMayWrite", "e1", kOwnerAll | std::filesystem::perms::others_all,
                                 false},
                      FolderCase{"SocketFolderOfAnotherUser", "e1", kOwnerAll, true},
                      FolderCase{"BaseGroupMayWrite", "", kOwnerAll | std::filesystem::perms::group_all, false},
                      FolderCase{"BaseShared", "", std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                 false},
                      FolderCase{"BaseOfAnotherUser", "", kOwnerAll, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::testing
