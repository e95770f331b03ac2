// Processes in a real container of the real engine: the fixture catalog's
// `hello` installed and started through the command-line tool (its image pulled from the
// loopback registry as the mirror of docker.io), then driven through the
// control socket, engine-fd.sock and gRPC, and an engine ended by SIGTERM
// while a process call is open.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "containers/busybox_image.h"
#include "engine/engine_grpc.h"
#include "engine/engine_harness.h"
#include "logic/fd_socket_client.h"
#include "logic/registry_mirror.h"
#include "logic/test_pipe.h"
#include "models/environment_guard.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn::testing {
namespace {

namespace engine_v1 = ::vantorell::engine::v1;

// Everything until end of file.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// Reads until `text` has arrived or the stream ends.
std::string readUntil(int fd, const std::string& text) {
  std::string read;
  char buffer[256];
  while (read.find(text) == std::string::npos) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count <= 0) break;
    read.append(buffer, static_cast<std::size_t>(count));
  }
  return read;
}

void writeText(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class EngineHelloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    RegistryMirror::set("docker.io", "http://" + registryHost);
    harness.startEngine();
    ASSERT_EQ(harness.configureAndPing().error, std::nullopt);
    const std::string mirn = "MIRN_PREFIX=" + harness.dataRoot().string() + " mirn";
    // The install starts the instance.
    const ProgramRun install = harness.shell(mirn + " catalog install hello --name hello --var ADMIN_PASSWORD=pw");
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    ASSERT_NE(install.out.find("is running"), std::string::npos) << install.out;
    const ProgramRun listed = harness.shell(mirn + " -o json app list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(listed.out, match, std::regex("\"id\": \"([^\"]+)\""))) << listed.out;
    instanceId = match[1];
    client.emplace(harness.control());
  }

  // Ends with the engine's own Shutdown, containers stopped.
  void shutDown() {
    EXPECT_TRUE(grpcShutdown(harness.dataRoot() / "engine.sock", true).ok());
    EXPECT_EQ(harness.waitForEngine(), 0);
    EXPECT_TRUE(harness.ociContainers().empty());
  }

  grpc::Status grpcWait(const std::string& processId, std::int32_t& exitCode) {
    grpc::ClientContext context;
    engine_v1::WaitProcessRequest request;
    request.set_process_id(processId);
    engine_v1::WaitProcessResponse response;
    const grpc::Status status = engine_v1::ContainerEngine::NewStub(channelTo(harness.dataRoot() / "engine.sock"))->WaitProcess(&context, request, &response);
    exitCode = response.exit_code();
    return status;
  }

  // Before the harness, which points TMPDIR at a folder of its own that goes
  // with it: the registry's files must outlive the test.
  const std::string registryHost = busyboxImage().registryHost;
  EngineHarness harness;
  std::string instanceId;
  std::optional<control::ControlClient> client;
};

TEST_F(EngineHelloTest, ProcessesRunInTheContainerAndShutdownStopsIt) {
  ASSERT_FALSE(harness.ociContainers().empty());

  // Three pipes: input reaches the process, both outputs come back.
  {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    testing::TestPipe errors = testing::TestPipe::make();
    control::CreateProcessRequest request{instanceId, "web", {"sh", "-c", "cat; echo e >&2; exit 3"}, false, {}};
    request.streams.standardInput = std::move(input.read);
    request.streams.standardOutput = std::move(output.write);
    request.streams.standardError = std::move(errors.write);
    const control::CreateProcessReply created = client->createProcess(std::move(request));
    ASSERT_EQ(created.error, std::nullopt);
    ASSERT_EQ(client->startProcess(*created.processId).error, std::nullopt);
    writeText(input.write.get(), "echo\n");
    input.write.reset();
    EXPECT_EQ(readAll(output.read.get()), "echo\n");
    EXPECT_EQ(readAll(errors.read.get()), "e\n");
    const control::WaitProcessReply waited = client->waitProcess(*created.processId);
    EXPECT_EQ(waited.exitCode, 3);
    EXPECT_EQ(waited.error, std::nullopt);
  }

  // A terminal over two descriptors takes the size it is given.
  {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    control::CreateProcessRequest request{instanceId, "web", {"sh", "-c", "read line; stty size"}, true, {}};
    request.streams.standardInput = std::move(input.read);
    request.streams.standardOutput = std::move(output.write);
    const control::CreateProcessReply created = client->createProcess(std::move(request));
    ASSERT_EQ(created.error, std::nullopt);
    ASSERT_EQ(client->startProcess(*created.processId).error, std::nullopt);
    ASSERT_EQ(client->resizeProcess(*created.processId, 80, 24).error, std::nullopt);
    writeText(input.write.get(), "go\n");
    EXPECT_NE(readUntil(output.read.get(), "24 80").find("24 80"), std::string::npos);
    EXPECT_EQ(client->waitProcess(*created.processId).exitCode, 0);
  }

  // Made on engine-fd.sock, waited on the control socket.
  {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    FDSocketClient::CreatedProcess created = FDSocketClient::createProcess(
        (harness.dataRoot() / "engine-fd.sock").string(),
        CreateProcessFDRequest{instanceId, "web", {"sh", "-c", "exit 4"}, false}, input.read.get(),
        output.write.get());
    ASSERT_EQ(client->startProcess(created.processId).error, std::nullopt);
    created.connection.reset();
    EXPECT_EQ(client->waitProcess(created.processId).exitCode, 4);
  }

  // Made on engine-fd.sock and never started: its client's hang-up releases
  // it, and with it the engine's ends of the client's pipes.
  {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    std::string processId;
    {
      const FDSocketClient::CreatedProcess created = FDSocketClient::createProcess(
          (harness.dataRoot() / "engine-fd.sock").string(),
          CreateProcessFDRequest{instanceId, "web", {"sh", "-c", "echo never"}, false}, input.read.get(),
          output.write.get());
      processId = created.processId;
    }
    output.write.reset();
    EXPECT_EQ(readAll(output.read.get()), "");
    EXPECT_EQ(client->startProcess(processId).error, "Process '" + processId + "' not found");
  }

  // Made on the control socket, waited by WaitProcess.
  {
    const control::CreateProcessReply created =
        client->createProcess(control::CreateProcessRequest{instanceId, "web", {"sh", "-c", "exit 5"}, false, {}});
    ASSERT_EQ(created.error, std::nullopt);
    ASSERT_EQ(client->startProcess(*created.processId).error, std::nullopt);
    std::int32_t exitCode = -1;
    EXPECT_TRUE(grpcWait(*created.processId, exitCode).ok());
    EXPECT_EQ(exitCode, 5);
  }

  shutDown();
}

// One control connection creates processes and starts none: past its bound
// its creates are refused and their descriptors closed, while the API, a
// second connection, and the first once it started one, go on.
TEST_F(EngineHelloTest, AConnectionsUnstartedProcessesStopAtTheirBound) {
  constexpr std::size_t kBound = 64;
  const auto createHolding = [&](control::ControlClient& connection, testing::TestPipe& output) {
    control::CreateProcessRequest request{instanceId, "web", {"true"}, false, {}};
    request.streams.standardOutput = std::move(output.write);
    return connection.createProcess(std::move(request));
  };
  std::vector<std::string> created;
  std::optional<std::string> refusal;
  testing::TestPipe refused;
  for (std::size_t index = 0; index < 3 * kBound && !refusal; ++index) {
    refused = testing::TestPipe::make();
    const control::CreateProcessReply reply = createHolding(*client, refused);
    if (reply.error) refusal = reply.error;
    if (reply.processId) created.push_back(*reply.processId);
  }
  EXPECT_EQ(created.size(), kBound);
  EXPECT_EQ(refusal, "Too many processes created and not started on this connection (at most 64)");
  // The refused process's descriptor is closed: its pipe ends.
  pollfd hangUp{refused.read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&hangUp, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::read(refused.read.get(), &byte, 1), 0);

  const ProgramRun listed = harness.shell("MIRN_PREFIX=" + harness.dataRoot().string() + " mirn app list");
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("hello"), std::string::npos) << listed.out;

  control::ControlClient second = harness.control();
  testing::TestPipe output = testing::TestPipe::make();
  EXPECT_EQ(createHolding(second, output).error, std::nullopt);
  ASSERT_FALSE(created.empty());
  ASSERT_EQ(client->startProcess(created.front()).error, std::nullopt);
  EXPECT_EQ(client->waitProcess(created.front()).exitCode, 0);
  output = testing::TestPipe::make();
  EXPECT_EQ(createHolding(*client, output).error, std::nullopt);
}

// The engine logs each process call it takes.
class EngineStopTest : public EngineHelloTest {
 protected:
  ScopedEnvironmentVariable debugLog{"MIRN_LOG_LEVEL", "debug"};
};

TEST_F(EngineStopTest, SigtermEndsTheEngineWhileAWaitForAnEndlessProcessIsOpen) {
  const control::CreateProcessReply created =
      client->createProcess(control::CreateProcessRequest{instanceId, "web", {"sleep", "100000"}, false, {}});
  ASSERT_EQ(created.error, std::nullopt);
  ASSERT_EQ(client->startProcess(*created.processId).error, std::nullopt);
  auto waiting = std::async(std::launch::async, [&] {
    std::int32_t exitCode = -1;
    return grpcWait(*created.processId, exitCode);
  });
  ASSERT_TRUE(harness.engineLogShows("WaitProcess request: " + *created.processId));

  // The call still open after the grace ends with the engine; the engine's
  // own waits are bounded generously, so a hang fails here.
  ASSERT_EQ(::kill(harness.enginePid(), SIGTERM), 0);
  EXPECT_EQ(harness.waitForEngine(), 0);
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::UNAVAILABLE);

  // The control socket is free again: a new engine serves the same data root.
  harness.startEngine();
  ASSERT_EQ(harness.configureAndPing().error, std::nullopt);
  shutDown();
}

}  // namespace
}  // namespace mirn::testing
