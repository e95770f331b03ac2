// The server manager through the control socket, in-process over the runtime
// double: the first ping's start, its failures and what calls on the gRPC
// socket meet afterwards.
#include "engine/host/grpc_server_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include "engine/host/data_root_lock.h"
#include "engine_host_fixture.h"
#include "platform/logger.h"
#include "scoped_environment.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using testing::EngineHostFixture;

class GRPCServerManagerTest : public EngineHostFixture {};

TEST_F(GRPCServerManagerTest, FirstPingStartsEverything) {
  startHost();
  const std::string socketPath = configureAndPing();
  ASSERT_EQ(socketPath, (socketFolder() / "engine.sock").string());

  struct stat folder {};
  ASSERT_EQ(::lstat(socketFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::read_symlink(dataRoot() / "engine.sock"), socketPath);
  EXPECT_EQ(fs::read_symlink(dataRoot() / "engine-fd.sock"), socketFolder() / "engine-fd.sock");
  EXPECT_TRUE(fs::is_socket(socketFolder() / "engine-fd.sock"));
  EXPECT_TRUE(enginePing(socketPath).ok());
  const grpc::Status apps = listApps(socketPath);
  EXPECT_TRUE(apps.ok()) << apps.error_message();

  // Later pings answer the same path; the data root is fixed from the start.
  control::ControlClient client = control();
  EXPECT_EQ(client.ping().socketPath, socketPath);
  EXPECT_FALSE(client.configure((temporaryFolder / "other").string()));
  EXPECT_EQ(resolver.dataPath(), dataRoot().string());
}

// The data root put aside and a link to another folder put in its place
// once the engine service was made: the socket links go into the folder the
// start opened and locked, none where the link leads.
TEST_F(GRPCServerManagerTest, ALinkInPlaceOfTheDataRootDuringTheStartLeadsNothingElsewhere) {
  const fs::path kept = temporaryFolder / "kept";
  const fs::path outside = temporaryFolder / "outside";
  fs::create_directories(outside);
  Settings swapping = settings();
  swapping.makeEngineService = [this, kept, outside, make = engineServices()](
                                   fs::path root, OwnFolder folder) -> asio::awaitable<std::shared_ptr<EngineService>> {
    std::shared_ptr<EngineService> service = co_await make(std::move(root), std::move(folder));
    fs::rename(dataRoot(), kept);
    fs::create_directory_symlink(outside, dataRoot());
    co_return service;
  };
  startHost(std::move(swapping));
  const std::string socketPath = configureAndPing();
  EXPECT_EQ(socketPath, (socketFolder() / "engine.sock").string());
  for (const char* name : {"engine.sock", "engine-fd.sock", "engine.lock", "apps"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / name))) << name;
  }
  EXPECT_EQ(fs::read_symlink(kept / "engine.sock"), socketPath);
  EXPECT_EQ(fs::read_symlink(kept / "engine-fd.sock"), socketFolder() / "engine-fd.sock");
  EXPECT_TRUE(fs::is_regular_file(kept / "engine.lock"));
  EXPECT_TRUE(fs::is_directory(kept / "apps"));
  EXPECT_TRUE(enginePing(socketPath).ok());
}

TEST_F(GRPCServerManagerTest, PingBeforeConfigureStartsNothing) {
  startHost();
  control::ControlClient client = control();
  const control::PingReply reply = client.ping();
  EXPECT_EQ(reply.socketPath, std::nullopt);
  EXPECT_EQ(reply.error, "ping() called before configure()");
  EXPECT_FALSE(fs::exists(socketFolder()));
  // configure is still open, and the second of two wins.
  EXPECT_TRUE(client.configure((temporaryFolder / "first").string()));
  EXPECT_TRUE(client.configure(dataRoot().string()));
  EXPECT_EQ(client.ping().socketPath, (socketFolder() / "engine.sock").string());
  EXPECT_TRUE(fs::is_symlink(dataRoot() / "engine.sock"));
  EXPECT_FALSE(fs::exists(temporaryFolder / "first"));
}

TEST_F(GRPCServerManagerTest, ConfigureTakesOnlyAFolderBelowTheRoot) {
  startHost();
  control::ControlClient client = control();
  for (const std::string refused : {"", "/", "//", "/tmp/..", "/."}) {
    EXPECT_FALSE(client.configure(refused)) << "'" << refused << "'";
    EXPECT_EQ(client.ping().error, "ping() called before configure()") << "'" << refused << "'";
  }
  // A relative path resolves against the engine's working folder; a refusal
  // leaves the root configured before it.
  EXPECT_TRUE(client.configure("relative/root/"));
  EXPECT_FALSE(client.configure("/"));
  EXPECT_EQ(resolver.dataPath(), (fs::current_path() / "relative" / "root").string());
}

TEST_F(GRPCServerManagerTest, PingsTogetherMakeOneStart) {
  std::atomic<int> made = 0;
  Settings counted = settings();
  counted.makeEngineService = [this, &made, make = engineServices()](fs::path root, OwnFolder folder) {
    ++made;
    return make(std::move(root), std::move(folder));
  };
  startHost(std::move(counted));
  ASSERT_TRUE(control().configure(dataRoot().string()));
  std::vector<control::ControlClient> clients;
  for (int index = 0; index < 3; ++index) clients.push_back(control());
  for (control::ControlClient& client : clients) {
    client.send(R"({"id":1,"method":"pingWithReply:"})");
  }
  for (control::ControlClient& client : clients) {
    const control::ControlReply reply = client.receive();
    ASSERT_TRUE(reply.result.has_value());
    EXPECT_EQ(control::pingResult(*reply.result).socketPath, (socketFolder() / "engine.sock").string());
  }
  EXPECT_EQ(made, 1);
}

// Where a test's host keeps things.
struct Places {
  fs::path temporaryFolder;
  fs::path dataRoot;
  fs::path socketFolder;
};

// A folder in which <folder>/mirn-<pid>-<start>/engine-fd.sock is 104
// bytes, 105 with its NUL: one too many.
fs::path tooLongTemporaryFolder(const Places& places) {
  const std::string tail = "/" + SocketPaths::forProcess("", ::getpid()).directory.filename().string() + "/engine-fd.sock";
  return places.temporaryFolder / std::string(104 - tail.size() - places.temporaryFolder.string().size() - 1, 'p');
}

// How a start fails, and what the ping that began it answers.
struct StartFailure {
  friend void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }
  std::string name;
  std::function<void(const Places&, GRPCServerManager::Settings&)> prepare;
  std::function<std::string(const Places&)> reply;
  bool needsRoot = false;
};

// A FIFO where the start reads one of its own files: the start refuses it
// instead of blocking on it.
StartFailure fifoInDataRoot(std::string name, std::string file) {
  return StartFailure{std::move(name),
                      [file](const Places& test, GRPCServerManager::Settings&) {
                        fs::create_directories(test.dataRoot);
                        if (::mkfifo((test.dataRoot / file).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                      },
                      [file](const Places& test) {
                        return (test.dataRoot / file).string() + " is a FIFO, not a regular file";
                      }};
}

class StartFailureTest : public EngineHostFixture, public ::testing::WithParamInterface<StartFailure> {};

// Whatever step fails, the ping that began the start answers its error,
// and then the engine ends: it never tries again, so it has nothing to serve.
TEST_P(StartFailureTest, IsAnsweredAndThenEndsTheEngine) {
  const StartFailure& failure = GetParam();
  if (failure.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Places places{temporaryFolder.path(), dataRoot(), socketFolder()};
  Settings hostSettings = settings();
  failure.prepare(places, hostSettings);
  startHost(std::move(hostSettings));

  control::ControlClient client = control();
  ASSERT_TRUE(client.configure(dataRoot().string()));
  const std::string reply = client.ping().error.value_or("");
  EXPECT_TRUE(reply.starts_with(failure.reply(places))) << reply;
  EXPECT_TRUE(endsAfterTheAnswer(client));
  // The manager stays started and not ready, the data root fixed.
  EXPECT_TRUE(manager->isStarted());
  EXPECT_FALSE(manager->configure(temporaryFolder / "other"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartFailure{"migrationFails",
                     [](const Places& test, GRPCServerManager::Settings&) {
                       fs::create_directories(test.dataRoot);
                       std::ofstream(test.dataRoot / "migrations.json") << "{not json";
                     },
                     [](const Places& test) {
                       return "Migration state file corrupted at " + (test.dataRoot / "migrations.json").string();
                     }},
        StartFailure{"socketFolderOfAnotherUser",
                     [](const Places& test, GRPCServerManager::Settings&) {
                       fs::create_directory(test.socketFolder);
                       fs::permissions(test.socketFolder, fs::perms::owner_all);
                       if (::chown(test.socketFolder.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
                     },
                     [](const Places& test) {
                       return "Socket directory " + test.socketFolder.string() + " is not private";
                     },
                     true},
        StartFailure{"socketFolderOpenToOthers",
                     [](const Places& test, GRPCServerManager::Settings&) {
                       fs::create_directory(test.socketFolder);
                       fs::permissions(test.socketFolder, fs::perms::all);
                     },
                     [](const Places& test) {
                       return "Socket directory " + test.socketFolder.string() + " is not private";
                     }},
        StartFailure{"socketPathTooLong",
                     [](const Places& test, GRPCServerManager::Settings& hostSettings) {
                       hostSettings.temporaryFolder = tooLongTemporaryFolder(test);
                       fs::create_directories(hostSettings.temporaryFolder);
                     },
                     [](const Places& test) {
                       return "socketPathTooLong(\"" +
                              SocketPaths::forProcess(tooLongTemporaryFolder(test), ::getpid()).fdSocket.string() +
                              "\")";
                     }},
        StartFailure{"descriptorServerFails",
                     [](const Places& test, GRPCServerManager::Settings&) {
                       // A folder the start cannot remove where the server binds.
                       fs::create_directories(test.socketFolder / "engine-fd.sock" / "inside");
                       fs::permissions(test.socketFolder, fs::perms::owner_all);
                     },
                     [](const Places&) { return std::string("Bind failed: "); }},
        fifoInDataRoot("orderFileAFifo", "mirn-order.json"),
        fifoInDataRoot("migrationStateAFifo", "migrations.json"),
        StartFailure{"lockFileALink",
                     [](const Places& test, GRPCServerManager::Settings&) {
                       fs::create_directories(test.dataRoot);
                       fs::create_symlink(test.temporaryFolder / "elsewhere", test.dataRoot / "engine.lock");
                     },
                     [](const Places& test) {
                       return "The data root's lock file " + (test.dataRoot / "engine.lock").string() +
                              " is a symbolic link; remove it and launch the engine again";
                     }}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST_F(GRPCServerManagerTest, AFailureAfterTheServerStartedFailsTheGate) {
  // A folder where the link goes: the link cannot be made.
  fs::create_directories(dataRoot() / "engine.sock" / "inside");
  startHost();
  control::ControlClient client = control();
  ASSERT_TRUE(client.configure(dataRoot().string()));
  const std::optional<std::string> error = client.ping().error;
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("File exists"), std::string::npos) << *error;

  // The gRPC server runs: its calls end at the failed gate instead of waiting.
  const grpc::Status status = enginePing((socketFolder() / "engine.sock").string());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Data migration failed: " + *error);
}

// The initialisation is part of the start: its failure answers the ping
// that began it, fails the gate for calls that reached the gRPC server, and
// ends the engine. A ping that came meanwhile never answers a socket path.
TEST_F(GRPCServerManagerTest, AFailedInitialisationFailsTheStart) {
  std::promise<void> initialising;
  std::promise<void> failing;
  Settings hostSettings = settings();
  hostSettings.initializeEngine = [&initialising, released = failing.get_future().share()](
                                      EngineService&) -> asio::awaitable<void> {
    initialising.set_value();
    released.wait();
    throw std::runtime_error("x");
    co_return;
  };
  startHost(std::move(hostSettings));
  // Each wait here takes milliseconds; a bound turns a start that never
  // reaches the initialisation, or an answer that never comes, into a
  // failure that says so.
  constexpr auto kBound = std::chrono::seconds(10);
  control::ControlClient first = control();
  first.setReplyTimeout(kBound);
  ASSERT_TRUE(first.configure(dataRoot().string()));
  first.send(R"({"id":1,"method":"pingWithReply:"})");
  // The log says why a start failed before it.
  ASSERT_EQ(initialising.get_future().wait_for(kBound), std::future_status::ready)
      << "the start never reached the initialisation";
  control::ControlClient second = control();
  second.setReplyTimeout(kBound);
  second.send(R"({"id":1,"method":"pingWithReply:"})");
  const std::string socketPath = (socketFolder() / "engine.sock").string();
  std::future<grpc::Status> held = std::async(std::launch::async, [&] { return enginePing(socketPath); });
  failing.set_value();

  const control::ControlReply reply = first.receive();
  ASSERT_TRUE(reply.result.has_value());
  EXPECT_EQ(control::pingResult(*reply.result).error, "x");
  EXPECT_EQ(held.get().error_message(), "Data migration failed: x");
  EXPECT_TRUE(endsAfterTheAnswer(first));
  // The other ping answers the failure, or finds the engine gone.
  try {
    const control::ControlReply other = second.receive();
    ASSERT_TRUE(other.result.has_value());
    EXPECT_EQ(control::pingResult(*other.result).error, "x");
  } catch (const control::ControlSocketError& error) {
    EXPECT_EQ(std::string(error.what()), "The engine closed the control connection");
  }
}

TEST_F(GRPCServerManagerTest, ExistingLinksAndFilesInTheDataRootAreReplaced) {
  fs::create_directories(dataRoot());
  fs::create_symlink(temporaryFolder / "mirn-1" / "engine.sock", dataRoot() / "engine.sock");
  std::ofstream(dataRoot() / "engine-fd.sock") << "plain file";
  startHost();
  const std::string socketPath = configureAndPing();
  EXPECT_EQ(fs::read_symlink(dataRoot() / "engine.sock"), socketPath);
  EXPECT_EQ(fs::read_symlink(dataRoot() / "engine-fd.sock"), socketFolder() / "engine-fd.sock");
}

// One engine per data root: while another engine holds the root's lock, the
// start fails naming that engine, before anything of the root is touched.
TEST_F(GRPCServerManagerTest, ADataRootAnotherEngineHoldsIsRefusedUntouched) {
  fs::create_directories(dataRoot());
  fs::create_symlink(temporaryFolder / "mirn-1" / "engine.sock", dataRoot() / "engine.sock");
  const UniqueFd held =
      lockDataRoot(OwnFolder::resolve(dataRoot()), "the engine on control socket /run/c.sock (pid 1)");
  startHost();
  control::ControlClient client = control();
  ASSERT_TRUE(client.configure(dataRoot().string()));
  EXPECT_EQ(client.ping().error,
            "The data root " + dataRoot().string() + " is in use by the engine on control socket /run/c.sock (pid 1)");
  EXPECT_TRUE(endsAfterTheAnswer(client));
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(fs::read_symlink(dataRoot() / "engine.sock"), temporaryFolder / "mirn-1" / "engine.sock");
  EXPECT_FALSE(fs::exists(socketFolder()));
}

// A failed start is reported to the crash reporter only when crash
// reporting started: SENTRY_DISABLED, whatever its value, turns it off.
TEST_F(GRPCServerManagerTest, AFailedStartIsCapturedOnlyWithCrashReporting) {
  struct Case {
    std::optional<std::string> sentryDisabled;
    bool captured;
  };
  for (const Case& reporting : {Case{std::nullopt, true}, Case{"", false}, Case{"1", false}}) {
    testing::ScopedEnvironment variable("SENTRY_DISABLED", reporting.sentryDisabled.value_or(""));
    if (!reporting.sentryDisabled) ::unsetenv("SENTRY_DISABLED");
    CrashReporter reporter;
    EXPECT_EQ(startCrashReporting(reporter, Logger("software.quorvantic.Mirn.XPCService", "main")),
              reporting.captured);

    testing::SocketFolder temporary;
    DataRootResolver root;
    Settings failing = settings();
    failing.dataRoot = &root;
    failing.temporaryFolder = temporary.path();
    failing.initializeEngine = {};
    failing.makeEngineService = [](fs::path, OwnFolder) -> asio::awaitable<std::shared_ptr<EngineService>> {
      throw std::runtime_error("no engine today");
      co_return nullptr;
    };
    GRPCServerManager failingManager(std::move(failing));
    XPCServiceDelegate failingDelegate(hostThreads.get_executor(), failingManager, reporter);
    ControlSocketServer server(hostThreads.get_executor(), temporary / "c" / "c.sock", failingDelegate);
    server.listen();
    server.start();

    ::testing::internal::CaptureStderr();
    control::ControlClient client = control::ControlClient::connect((temporary / "c" / "c.sock").string());
    ASSERT_TRUE(client.configure((temporary / "root").string()));
    EXPECT_EQ(client.ping().error, "no engine today");
    const std::string log = ::testing::internal::GetCapturedStderr();
    const bool captured =
        log.find("no engine today [action=grpc_startup_ping, process=xpc-service]") != std::string::npos;
    EXPECT_EQ(captured, reporting.captured) << log;
  }
}

TEST(GRPCServerErrorText, SocketPathTooLongNamesTheLimitAndThePath) {
  const auto error = GRPCServerError::socketPathTooLong("/tmp/x/engine-fd.sock");
  EXPECT_STREQ(error.what(), "Socket path exceeds the limit of 104 bytes: /tmp/x/engine-fd.sock");
}

}  // namespace
}  // namespace mirn
