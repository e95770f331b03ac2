// The real mirn-engine and mirn-launch, end to end: start-up through the
// control socket, the gRPC socket behind it, the ways the engine ends, and
// the launcher as users run it.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "engine/engine_grpc.h"
#include "engine/engine_harness.h"
#include "engine/host/socket_directories.h"
#include "runtime/linux/mount_table.h"
#include "support/process_state.h"
#include "vantorell/catalog/v1/catalog.grpc.pb.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
namespace engine_v1 = ::vantorell::engine::v1;
namespace catalog_v1 = ::vantorell::catalog::v1;

// Makes a new channel and stub for the one call and drops the empty reply: the returned status
// alone tells whether the engine answered behind `socket`.
grpc::Status enginePing(const fs::path& socket) {
  grpc::ClientContext context;
  engine_v1::PingResponse response;
  return engine_v1::ContainerEngine::NewStub(channelTo(socket))->Ping(&context, {}, &response);
}

// `count` may be null when just the status matters. It is written even when the call fails, so a
// caller has to check the status before trusting the number.
grpc::Status listApps(const fs::path& socket, int* count = nullptr) {
  grpc::ClientContext context;
  catalog_v1::ListAppsResponse response;
  const grpc::Status status = catalog_v1::CatalogService::NewStub(channelTo(socket))->ListApps(&context, {}, &response);
  if (count) *count = response.apps_size();
  return status;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa", at 0 and at 1.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets a harness of its own, built before SetUp and destroyed after the body, when its
// destructor ends an engine still running and looks for leftovers. SetUp starts no engine, so a
// test can first change the folders and environment that the engine will see.
class EngineProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  EngineHarness harness;
};

TEST_F(EngineProgramTest, FirstPingServesTheEngineAndTheCatalog) {
  harness.startEngine();
  const control::PingReply reply = harness.configureAndPing();
  ASSERT_EQ(reply.error, std::nullopt);
  // The folder's name depends on the engine's pid, so it can be worked out only once startEngine()
  // has run.
  const fs::path folder = SocketPaths::forProcess(harness.temporaryFolder(), harness.enginePid()).directory;
  EXPECT_EQ(reply.socketPath, (folder / "engine.sock").string());
  // read_symlink gives the link's own target: the data root holds links at fixed names, while the
  // sockets themselves lie in a folder that changes with each engine process.
  EXPECT_EQ(fs::read_symlink(harness.dataRoot() / "engine.sock"), folder / "engine.sock");
  EXPECT_EQ(fs::read_symlink(harness.dataRoot() / "engine-fd.sock"), folder / "engine-fd.sock");
  EXPECT_TRUE(enginePing(harness.dataRoot() / "engine.sock").ok());
  int apps = 0;
  EXPECT_TRUE(listApps(harness.dataRoot() / "engine.sock", &apps).ok());
  // The harness was given no further catalogs, so both apps come from the fixture catalog.
  EXPECT_EQ(apps, 2);
}

// A temporary folder another user may write, by mode or as its owner: that
// user could make mirn-<pid> first, or rename the engine's away and put one
// of their own in its place. The engine keeps its sockets in the user's
// runtime folder instead.
struct TemporaryFolderCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold just
  // letters, digits and underscores.
  const char* name;
  fs::perms permissions;
  // Hands the folder to uid and gid 65534, which leaves the mode as it is.
  bool nobodys;
};

class TemporaryFolderOfOthers : public EngineProgramTest,
                                public ::testing::WithParamInterface<TemporaryFolderCase> {};

TEST_P(TemporaryFolderOfOthers, GivesWayToTheRuntimeFolder) {
  const TemporaryFolderCase& c = GetParam();
  // Replaces the whole mode, and comes before startEngine() so that the engine finds the folder
  // this way when it chooses a place for its sockets.
  fs::permissions(harness.temporaryFolder(), c.permissions);
  if (c.nobodys) {
    ASSERT_EQ(::chown(harness.temporaryFolder().c_str(), 65534, 65534), 0);
  }
  const fs::path runtimeFolder = harness.stateFolder() / "run";
  fs::create_directory(runtimeFolder);
  // The mode create_directory gives depends on the umask; this makes it 0700 whatever the umask
  // is.
  fs::permissions(runtimeFolder, fs::perms::owner_all);
  // Set before startEngine(), since a child gets its environment when it starts. It stays set
  // until the body ends.
  const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", runtimeFolder.string());
  harness.startEngine();
  const control::PingReply reply = harness.configureAndPing();
  ASSERT_EQ(reply.error, std::nullopt);
  const fs::path folder = SocketPaths::forProcess(runtimeFolder, harness.enginePid()).directory;
  EXPECT_EQ(reply.socketPath, (folder / "engine.sock").string());
  EXPECT_EQ(fs::read_symlink(harness.dataRoot() / "engine-fd.sock"), folder / "engine-fd.sock");
  EXPECT_TRUE(enginePing(harness.dataRoot() / "engine.sock").ok());
  EXPECT_FALSE(fs::exists(SocketPaths::forProcess(harness.temporaryFolder(), harness.enginePid()).directory));
}

// Mode 0755: nobody but the owner can write, so in the case that uses it the owner alone makes the
// folder unfit.
constexpr fs::perms kReadableByAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;

// The modes are 01777, 0770 and 0755. The lambda names the tests, for example
// Cases/TemporaryFolderOfOthers.GivesWayToTheRuntimeFolder/Shared.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryFolderOfOthers,
    ::testing::Values(TemporaryFolderCase{"Shared", fs::perms::all | fs::perms::sticky_bit, false},
                      TemporaryFolderCase{"GroupWritable", fs::perms::owner_all | fs::perms::group_all, false},
                      TemporaryFolderCase{"AnotherUsers", kReadableByAll, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A shared temporary folder and a runtime folder that is no better: another
// user's (as `sudo -E` keeps it), open to its group, or missing. Root's
// engine keeps its sockets in /run, not in the runtime folder.
struct RuntimeFolderCase {
  const char* name;
  // Not applied when `missing` is set, as there is then no folder to change.
  fs::perms permissions;
  bool nobodys;
  bool missing;
};

class RuntimeFolderOfOthers : public EngineProgramTest, public ::testing::WithParamInterface<RuntimeFolderCase> {};

TEST_P(RuntimeFolderOfOthers, GivesWayToRun) {
  const RuntimeFolderCase& c = GetParam();
  // The same mode as the "Shared" case above, so the temporary folder is passed over and the
  // choice falls to the runtime folder.
  fs::permissions(harness.temporaryFolder(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path runtimeFolder = harness.stateFolder() / "run";
  if (!c.missing) {
    fs::create_directory(runtimeFolder);
    fs::permissions(runtimeFolder, c.permissions);
    if (c.nobodys) {
      ASSERT_EQ(::chown(runtimeFolder.c_str(), 65534, 65534), 0);
    }
  }
  // Set in the missing case too: the variable then names a folder that does not exist.
  const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", runtimeFolder.string());
  harness.startEngine();
  const control::PingReply reply = harness.configureAndPing();
  ASSERT_EQ(reply.error, std::nullopt);
  const fs::path folder = SocketPaths::forProcess("/run", harness.enginePid()).directory;
  EXPECT_EQ(reply.socketPath, (folder / "engine.sock").string());
  EXPECT_TRUE(enginePing(harness.dataRoot() / "engine.sock").ok());
  EXPECT_FALSE(fs::exists(runtimeFolder / folder.filename()));
  // The engine never removes its own socket folder: the test does, once the
  // engine has ended.
  EXPECT_TRUE(grpcShutdown(harness.dataRoot() / "engine.sock", true).ok());
  EXPECT_EQ(harness.waitForEngine(), 0);
  fs::remove_all(folder);
}

// "AnotherUsers" has mode 0700, so just its owner is wrong; "GroupWritable" stays with root, so
// just its mode is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeFolderOfOthers,
    ::testing::Values(RuntimeFolderCase{"AnotherUsers", fs::perms::owner_all, true, false},
                      RuntimeFolderCase{"GroupWritable", fs::perms::owner_all | fs::perms::group_all, false, false},
                      RuntimeFolderCase{"Missing", fs::perms::none, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine has nothing to serve after a failed start: once the ping has
// answered, it ends with status 1 and leaves neither its control socket nor
// its socket folder.
TEST_F(EngineProgramTest, ACorruptMigrationStateAnswersTheFirstPingAndEndsTheEngine) {
  fs::create_directories(harness.dataRoot());
  // The unnamed stream is closed at the end of this statement, so the broken JSON is on disk
  // before the engine starts.
  std::ofstream(harness.dataRoot() / "migrations.json") << "{not json";
  harness.startEngine();
  const control::PingReply reply = harness.configureAndPing();
  EXPECT_EQ(reply.socketPath, std::nullopt);
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_TRUE(reply.error->starts_with("Migration state file corrupted at " +
                                       (harness.dataRoot() / "migrations.json").string()))
      << *reply.error;
  // Waiting here comes before the checks below, which look at what is left after the engine's end.
  EXPECT_EQ(harness.waitForEngine(), 1);
  EXPECT_TRUE(harness.engineLogShows("The engine's start failed: the engine ends"));
  // symlink_status does not follow links, so even a dangling link at this path would count as left
  // behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(harness.controlSocket())));
  // Goes by the prefix and not by a computed name, so a socket folder is noticed whatever pid or
  // number follows "mirn-".
  for (const auto& entry : fs::directory_iterator(harness.temporaryFolder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("mirn-")) << entry.path();
  }
}

TEST_F(EngineProgramTest, ShutdownEndsTheEngineWithStatusZero) {
  harness.startEngine();
  ASSERT_EQ(harness.configureAndPing().error, std::nullopt);
  EXPECT_TRUE(grpcShutdown(harness.dataRoot() / "engine.sock", true).ok());
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_TRUE(harness.ociContainers().empty());
}

TEST_F(EngineProgramTest, SigtermEndsTheEngineWithStatusZero) {
  harness.startEngine();
  ASSERT_EQ(harness.configureAndPing().error, std::nullopt);
  ASSERT_EQ(::kill(harness.enginePid(), SIGTERM), 0);
  EXPECT_EQ(harness.waitForEngine(), 0);
}

TEST_F(EngineProgramTest, ASecondEngineOnTheControlSocketStops) {
  harness.startEngine();
  // The first engine already answers on the socket, as startEngine() waits for that. Had the
  // second kept running, run() would have killed it and given -1, so status 1 shows that it
  // stopped by itself.
  const ProgramRun second = harness.run("mirn-engine", {"--control-socket", harness.controlSocket().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Another engine is already listening on " + harness.controlSocket().string()),
            std::string::npos)
      << second.err;
}

TEST_F(EngineProgramTest, LaunchStartsOneEngineAndReusesIt) {
  const std::string root = harness.dataRoot().string();
  // The brackets show exactly what the launcher printed, less the trailing newlines that $(...)
  // strips. A failed launcher's status passes through the assignment, so && skips the echo and the
  // script fails with it.
  const ProgramRun first = harness.shell("p=$(mirn-launch --data-root " + root + ") && echo \"[$p]\"");
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      first.out, match,
      std::regex("\\[(" + harness.temporaryFolder().string() + "/mirn-([0-9]+)-[0-9]+/engine.sock)\\]\n")))
      << first.out;
  // The launcher started this engine, not startEngine(), so the harness has no pid for it and the
  // test takes it from the path: ".../mirn-412-7/engine.sock" gives 412.
  const pid_t engine = std::stoi(match[2]);
  // Signal 0 sends nothing and just checks that the process exists.
  EXPECT_EQ(::kill(engine, 0), 0);
  const fs::path log = harness.stateFolder() / "software.quorvantic.Mirn" / "mirn-engine.log";
  EXPECT_NE(runtime::readTextFile(log.string()).find("MirnXPCService starting..."), std::string::npos);

  // Two more at once: both reuse the engine.
  const std::string a = (harness.temporaryFolder() / "a").string();
  const std::string b = (harness.temporaryFolder() / "b").string();
  // The first launcher runs in the background beside the second. `s` keeps the second's status
  // while `wait $!` collects the first's, so a failure of either makes the script fail.
  const ProgramRun both = harness.shell("mirn-launch --data-root " + root + " > " + a + " & mirn-launch --data-root " +
                                         root + " > " + b + "; s=$?; wait $! || exit 1; cat " + a + " " + b + "; exit $s");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, match[1].str() + "\n" + match[1].str() + "\n");
  // The log still holds the single start-up line of the first launch, so neither launcher started
  // another engine.
  EXPECT_EQ(occurrences(runtime::readTextFile(log.string()), "MirnXPCService starting..."), 1u);

  // The first engine is still running here, which is what the launcher has to refuse for a
  // different data root.
  const ProgramRun other = harness.run("mirn-launch", {"--data-root", (harness.temporaryFolder() / "other").string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("serves another data root"), std::string::npos) << other.err;

  const ProgramRun ended = harness.run("mirn-launch", {"--shutdown", "--data-root", root});
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Status 0 is the launcher's own word; the pid shows whether the engine process is really gone.
  EXPECT_TRUE(hasEnded(engine));
}

}  // namespace
}  // namespace mirn::testing
