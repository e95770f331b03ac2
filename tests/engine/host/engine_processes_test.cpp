// Interactive processes through the control socket and engine-fd.sock, over
// the runtime double: creation with the client's descriptors, the five
// process operations, their texts, and ids shared between the two sockets
// and the gRPC process methods.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/services/process_registry.h"
#include "engine_host_fixture.h"
#include "logic/fd_passing_socket.h"
#include "logic/fd_socket_client.h"
#include "platform/json_coding.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "test_pipe.h"
#include "runtime/writer.h"

namespace mirn {
namespace {

using control::CreateProcessRequest;
using runtime::testing::ProcessRecord;

std::string readSome(int fd) {
  std::array<char, 256> buffer{};
  const ssize_t count = ::read(fd, buffer.data(), buffer.size());
  return count > 0 ? std::string(buffer.data(), static_cast<std::size_t>(count)) : std::string();
}

// The process's open descriptors of pipes: what the test's processes hold,
// apart from the sockets and event descriptors that gRPC and asio open and
// close on their own.
std::size_t openPipeCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with("pipe:")) ++count;
  }
  return count;
}

// Whether the pipe's last writer closed: reading sees its end within 30 s.
bool writersClosed(int readEnd) {
  pollfd readable{readEnd, POLLIN, 0};
  return ::poll(&readable, 1, 30'000) == 1 && readSome(readEnd).empty();
}

void writeThrough(const std::shared_ptr<runtime::Writer>& writer, const std::string& text) {
  writer->write(std::as_bytes(std::span(text.data(), text.size())));
}

class EngineProcessesTest : public testing::EngineHostFixture {
 protected:
  // Starts the engine and gives the instance a running container.
  void SetUp() override {
    startHost();
    socketPath = configureAndPing();
    ASSERT_FALSE(socketPath.empty());
    giveRunningContainer();
    client.emplace(control());
  }

  CreateProcessRequest request(std::vector<std::string> command = {"sh"}, bool terminal = false) {
    return CreateProcessRequest{kInstance, kContainer, std::move(command), terminal, {}};
  }

  std::string created(CreateProcessRequest createRequest) {
    const control::CreateProcessReply reply = client->createProcess(std::move(createRequest));
    EXPECT_EQ(reply.error, std::nullopt);
    return reply.processId.value_or("");
  }

  bool registered(const std::string& processId) {
    return run(engine->processRegistry()->get(processId)) != nullptr;
  }

  std::string socketPath;
  std::optional<control::ControlClient> client;
};

TEST_F(EngineProcessesTest, CreateTakesTheDescriptorsGiven) {
  struct Case {
    bool input;
    bool output;
    bool errors;
  };
  for (const Case given : {Case{false, false, false}, Case{true, true, false}, Case{true, true, true}}) {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    testing::TestPipe errors = testing::TestPipe::make();
    CreateProcessRequest createRequest = request({"sh", "-c", "true"}, true);
    if (given.input) createRequest.streams.standardInput = std::move(input.read);
    if (given.output) createRequest.streams.standardOutput = std::move(output.write);
    if (given.errors) createRequest.streams.standardError = std::move(errors.write);
    const std::string processId = created(std::move(createRequest));
    ASSERT_EQ(processId.size(), 36u);
    EXPECT_EQ(processId, Uuid::parse(processId)->text());

    const std::optional<ProcessRecord> record = fakeRuntime->processRecord(processId);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->configuration.args, (std::vector<std::string>{"sh", "-c", "true"}));
    EXPECT_TRUE(record->configuration.terminal);
    EXPECT_EQ(record->configuration.stdinStream != nullptr, given.input);
    EXPECT_EQ(record->configuration.stdoutWriter != nullptr, given.output);
    EXPECT_EQ(record->configuration.stderrWriter != nullptr, given.errors);
    // What the process writes reaches the client's own pipes.
    if (given.output) {
      writeThrough(record->configuration.stdoutWriter, "out");
      EXPECT_EQ(readSome(output.read.get()), "out");
    }
    if (given.errors) {
      writeThrough(record->configuration.stderrWriter, "err");
      EXPECT_EQ(readSome(errors.read.get()), "err");
    }
    EXPECT_TRUE(registered(processId));
  }
}

TEST_F(EngineProcessesTest, AProcessRunsUntilItsWait) {
  // It runs until the kill ends it: a process that has ended is released at
  // once, and what stays of it takes resizes and kills as done.
  fakeRuntime->container(std::string(kInstance) + "-" + kContainer).scriptExec =
      [](runtime::testing::ProcessScript& script) { script.neverExits = true; };
  const std::string processId = created(request());
  EXPECT_EQ(client->startProcess(processId).error, std::nullopt);
  EXPECT_EQ(client->resizeProcess(processId, 80, 24).error, std::nullopt);
  EXPECT_EQ(client->killProcess(processId, 2).error, std::nullopt);
  const control::WaitProcessReply waited = client->waitProcess(processId);
  EXPECT_EQ(waited.exitCode, 130);
  EXPECT_EQ(waited.error, std::nullopt);

  const std::optional<ProcessRecord> record = fakeRuntime->processRecord(processId);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->started);
  EXPECT_TRUE(record->removed);
  EXPECT_EQ(record->sizes, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{80, 24}}));
  EXPECT_EQ(record->signals, std::vector<int>{2});

  // Only a successful wait removes the process; every method then misses it.
  const std::string missing = "Process '" + processId + "' not found";
  const control::WaitProcessReply again = client->waitProcess(processId);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.error, missing);
  EXPECT_EQ(client->startProcess(processId).error, missing);
  EXPECT_EQ(client->resizeProcess(processId, 1, 1).error, missing);
  EXPECT_EQ(client->killProcess(processId, 9).error, missing);
}

TEST_F(EngineProcessesTest, FailuresAnswerTheirTexts) {
  const std::string containerId = std::string(kInstance) + "-" + kContainer;
  const control::CreateProcessReply elsewhere =
      client->createProcess(CreateProcessRequest{kInstance, "db", {"sh"}, false, {}});
  EXPECT_EQ(elsewhere.processId, std::nullopt);
  EXPECT_EQ(elsewhere.error, "Container 'db' not found or not running for instance 'i1'");

  // A command word holding a NUL byte would run cut short: both sockets
  // refuse it before any exec.
  const std::string holdsNul = "Invalid command: argument 2 holds a NUL byte";
  EXPECT_EQ(client->createProcess(request({"echo", std::string("a\0b", 3)})).error,
            "Failed to create process: " + holdsNul);
  {
    testing::TestPipe input = testing::TestPipe::make();
    testing::TestPipe output = testing::TestPipe::make();
    const UniqueFd connection = FDPassingSocket::connect((dataRoot() / "engine-fd.sock").string());
    const std::array<int, 2> fds{input.read.get(), output.write.get()};
    FDPassingSocket::send(connection.get(), fds,
                          R"({"instanceId":"i1","containerName":"web","command":["echo","a\u0000b"],"terminal":false})");
    EXPECT_EQ(parseJson(FDPassingSocket::receive(connection.get(), 0, 4096).data),
              (Json{{"error", holdsNul}}));
  }
  EXPECT_TRUE(fakeRuntime->processIds().empty());

  fakeRuntime->container(containerId).scriptExec = [](runtime::testing::ProcessScript& script) {
    script.startFailure = std::make_exception_ptr(std::runtime_error("no start"));
    script.waitFailure = std::make_exception_ptr(std::runtime_error("no wait"));
  };
  const std::string processId = created(request());
  EXPECT_EQ(client->startProcess(processId).error, "Failed to start process: no start");
  const control::WaitProcessReply waited = client->waitProcess(processId);
  EXPECT_EQ(waited.exitCode, 1);
  EXPECT_EQ(waited.error, "Failed to wait for process: no wait");
  // A failed wait keeps the process registered.
  EXPECT_TRUE(registered(processId));
  // A start that failed started nothing: the hang-up of the process's
  // creator releases it, on engine-fd.sock and on a control connection that
  // asked for the start itself.
  for (const bool descriptorSocket : {true, false}) {
    SCOPED_TRACE(descriptorSocket ? "engine-fd.sock" : "control socket");
    std::string failedStart;
    {
      testing::TestPipe input = testing::TestPipe::make();
      testing::TestPipe output = testing::TestPipe::make();
      control::ControlClient creator = control();
      std::optional<FDSocketClient::CreatedProcess> held;
      if (descriptorSocket) {
        held = FDSocketClient::createProcess((dataRoot() / "engine-fd.sock").string(),
                                             CreateProcessFDRequest{kInstance, kContainer, {"sh"}, false},
                                             input.read.get(), output.write.get());
        failedStart = held->processId;
      } else {
        const control::CreateProcessReply reply = creator.createProcess(request());
        ASSERT_TRUE(reply.processId) << reply.error.value_or("");
        failedStart = *reply.processId;
      }
      control::ControlClient& starter = descriptorSocket ? *client : creator;
      EXPECT_EQ(starter.startProcess(failedStart).error, "Failed to start process: no start");
    }
    // Released once out of the registry, on a worker thread.
    testing::eventually([&] { return !registered(failedStart) && fakeRuntime->processRecord(failedStart)->removed; });
  }

  fakeRuntime->container(containerId).execFailure = std::make_exception_ptr(std::runtime_error("no exec"));
  const control::CreateProcessReply failed = client->createProcess(request());
  EXPECT_EQ(failed.processId, std::nullopt);
  EXPECT_EQ(failed.error, "Failed to create process: no exec");
}

TEST_F(EngineProcessesTest, IdsAreSharedByBothSocketsAndTheGrpcMethods) {
  // Made on engine-fd.sock, waited on the control socket.
  testing::TestPipe input = testing::TestPipe::make();
  testing::TestPipe output = testing::TestPipe::make();
  FDSocketClient::CreatedProcess createdThere = FDSocketClient::createProcess(
      (dataRoot() / "engine-fd.sock").string(), CreateProcessFDRequest{kInstance, kContainer, {"sh"}, false},
      input.read.get(), output.write.get());
  const std::string fromFdSocket = createdThere.processId;
  EXPECT_EQ(client->startProcess(fromFdSocket).error, std::nullopt);
  createdThere.connection.reset();
  EXPECT_EQ(client->waitProcess(fromFdSocket).error, std::nullopt);
  std::int32_t exitCode = -1;
  const grpc::Status gone = grpcWait(socketPath, fromFdSocket, &exitCode);
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gone.error_message(), "Process '" + fromFdSocket + "' not found");

  // Made on the control socket, waited by WaitProcess.
  const std::string fromControl = created(request());
  EXPECT_EQ(client->startProcess(fromControl).error, std::nullopt);
  EXPECT_TRUE(grpcWait(socketPath, fromControl, &exitCode).ok());
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(client->waitProcess(fromControl).error, "Process '" + fromControl + "' not found");
}

TEST_F(EngineProcessesTest, AProcessWhoseClientLeftIsWithdrawn) {
  runtime::testing::Gate& exec = fakeRuntime->container(std::string(kInstance) + "-" + kContainer).execGate;
  exec.close();
  testing::TestPipe input = testing::TestPipe::make();
  testing::TestPipe output = testing::TestPipe::make();
  {
    const UniqueFd connection = FDPassingSocket::connect((dataRoot() / "engine-fd.sock").string());
    const std::array<int, 2> fds{input.read.get(), output.write.get()};
    FDPassingSocket::send(connection.get(), fds,
                          R"({"instanceId":"i1","containerName":"web","command":["sh"],"terminal":false})");
    exec.waitUntilParked();
  }
  exec.open();
  // The reply cannot be sent: the process leaves the registry and the runtime.
  testing::eventually([&] {
    const std::vector<std::string> ids = fakeRuntime->processIds();
    return ids.size() == 1 && fakeRuntime->processRecord(ids.front())->removed;
  });
  EXPECT_FALSE(registered(fakeRuntime->processIds().front()));
}

TEST_F(EngineProcessesTest, ShutdownEndsAWaitForAProcessThatNeverEnds) {
  EndlessWait endless = waitForAnEndlessProcess(socketPath);
  // Returns once every call has ended: the wait's call ends with the server.
  manager->shutdownGrpcServer(std::chrono::milliseconds(100));
  EXPECT_EQ(endless.status.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The wait itself runs on to the process's end, its reply dropped.
  fakeRuntime->endProcess(endless.processId, 0);
  testing::eventually([&] { return !registered(endless.processId); });
}

TEST_F(EngineProcessesTest, ProcessesNeverStartedAreReleasedWhenTheirConnectionCloses) {
  fakeRuntime->container(std::string(kInstance) + "-" + kContainer).scriptExec =
      [](runtime::testing::ProcessScript& script) { script.neverExits = true; };
  struct Case {
    const char* name;
    bool descriptorSocket;  // engine-fd.sock, one connection per process; else one control connection
    std::size_t enginePipesEach;
  };
  // On engine-fd.sock each process also takes a standard input.
  for (const Case& c : {Case{"ControlSocket", false, 2}, Case{"DescriptorSocket", true, 3}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = openPipeCount();
    std::vector<testing::TestPipe> outputs;
    std::string startedId;
    {
      control::ControlClient creator = control();
      std::vector<FDSocketClient::CreatedProcess> connections;
      for (int index = 0; index < 20; ++index) {
        testing::TestPipe output = testing::TestPipe::make();
        testing::TestPipe errors = testing::TestPipe::make();
        std::string processId;
        if (c.descriptorSocket) {
          const testing::TestPipe input = testing::TestPipe::make();
          connections.push_back(FDSocketClient::createProcess((dataRoot() / "engine-fd.sock").string(),
                                                              CreateProcessFDRequest{kInstance, kContainer, {"sh"}, false},
                                                              input.read.get(), output.write.get(),
                                                              errors.write.get()));
          output.write.reset();
          errors.write.reset();
          processId = connections.back().processId;
        } else {
          CreateProcessRequest createRequest = request();
          createRequest.streams.standardOutput = std::move(output.write);
          createRequest.streams.standardError = std::move(errors.write);
          const control::CreateProcessReply reply = creator.createProcess(std::move(createRequest));
          ASSERT_TRUE(reply.processId) << reply.error.value_or("");
          processId = *reply.processId;
        }
        if (index == 0) startedId = processId;
        outputs.push_back(std::move(output));
        outputs.push_back(std::move(errors));
      }
      // While their connections are open, every process stays.
      for (const FDSocketClient::CreatedProcess& held : connections) EXPECT_TRUE(registered(held.processId));
      // A start on any connection claims the process.
      EXPECT_EQ(client->startProcess(startedId).error, std::nullopt);
    }
    // The engine's copies of the unstarted processes' pipes close with them.
    for (std::size_t index = 2; index < outputs.size(); ++index) {
      EXPECT_TRUE(writersClosed(outputs[index].read.get())) << index;
    }
    EXPECT_TRUE(registered(startedId));
    EXPECT_TRUE(fakeRuntime->processRecord(startedId)->started);
    // Still open beyond those before: the test's read ends and the started
    // process's pipes in the engine.
    EXPECT_EQ(openPipeCount(), before + outputs.size() + c.enginePipesEach);
    EXPECT_EQ(client->killProcess(startedId, 9).error, std::nullopt);
  }
}

}  // namespace
}  // namespace mirn

namespace mirn::testing {
namespace {

class NoEngineServiceTest : public EngineHostFixture {};

TEST_F(NoEngineServiceTest, ProcessMethodsNeedTheEngineService) {
  startHost();
  control::ControlClient client = control();
  ASSERT_TRUE(client.configure(dataRoot().string()));
  const std::string text = "Daemon service not started";
  EXPECT_EQ(client.createProcess(control::CreateProcessRequest{"i1", "web", {"sh"}, false, {}}).error, text);
  EXPECT_EQ(client.startProcess("P").error, text);
  EXPECT_EQ(client.resizeProcess("P", 80, 24).error, text);
  EXPECT_EQ(client.killProcess("P", 2).error, text);
  const control::WaitProcessReply waited = client.waitProcess("P");
  EXPECT_EQ(waited.exitCode, 1);
  EXPECT_EQ(waited.error, text);
}

}  // namespace
}  // namespace mirn::testing
