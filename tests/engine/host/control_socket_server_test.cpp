/*
 * Runs a real control server on a Unix socket in a temporary folder and talks to it as a client
 * would, with JSON requests and passed descriptors. A request travels from ControlClient through
 * the server to a scripted delegate, and the reply comes back under the request's id. A server
 * must listen and then start before a client connects. The configured prefix outlives the
 * connection that set it, so several tests configure on one client and ping from another. The
 * later tests cover stopping, restarting on the same path and a shared budget of descriptors.
 */
#include "engine/host/control_socket_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "coroutine_runner.h"
#include "log_capture.h"
#include "logic/control/control_client.h"
#include "logic/control/control_socket.h"
#include "platform/descriptor_budget.h"
#include "platform/private_directory.h"
#include "rpc_harness.h"
#include "scoped_environment.h"
#include "scripted_control_delegate.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using control::ControlClient;
using control::ControlReply;

// The delegate reports this path once it is configured. Tests compare it as text and do not
// connect to it, so a ping that answers it proves that an earlier configure took effect.
constexpr const char* kEngineSocket = "/tmp/mirn-1/engine.sock";

class ControlSocketServerTest : public ::testing::Test {
 protected:
  ControlSocketServerTest() : delegate_(kEngineSocket), server_(runner_.context().get_executor(), path_, delegate_) {
    server_.listen();
    server_.start();
  }

  ControlClient connect() { return ControlClient::connect(path_.string()); }

  // Declaration order matters here: the server is built from the path, the runner's executor and
  // the delegate, so it comes last. Destruction runs in reverse, which ends the server while the
  // things it refers to still exist.
  testing::SocketFolder folder_;
  const fs::path path_ = folder_ / "control" / "engine-control.sock";
  testing::CoroutineRunner runner_;
  testing::ScriptedControlDelegate delegate_;
  ControlSocketServer server_;
};

// Sends `request` and answers the one message that comes back.
ControlReply exchange(ControlClient& client, const std::string& request) {
  // Fits only when no other reply is outstanding on this client, because the next message received
  // is taken as the answer without a check of its id.
  client.send(request);
  return client.receive();
}

TEST_F(ControlSocketServerTest, EveryMethodReplies) {
  ControlClient client = connect();
  struct Case {
    std::string request;
    std::string result;
  };
  // The cases share one connection and depend on their order. The first ping fails because nothing
  // is configured yet, the configure with /data is accepted, the same ping then succeeds, and a
  // configure with a different prefix is answered with accepted false.
  const Case cases[] = {
      {R"({"id":1,"method":"pingWithReply:"})", R"j({"error":"ping() called before configure()","socketPath":null})j"},
      {R"({"id":2,"method":"configureWithMirnPrefix:reply:","params":{"mirnPrefix":"/data"}})", R"({"accepted":true})"},
      {R"({"id":3,"method":"pingWithReply:"})", R"({"error":null,"socketPath":"/tmp/mirn-1/engine.sock"})"},
      {R"({"id":4,"method":"configureWithMirnPrefix:reply:","params":{"mirnPrefix":"/other"}})",
       R"({"accepted":false})"},
      {R"({"id":5,"method":"startProcessWithProcessId:reply:","params":{"processId":"A"}})",
       R"({"error":"started A"})"},
      {R"({"id":6,"method":"resizeProcessWithProcessId:width:height:reply:","params":{"processId":"A","width":80,"height":24}})",
       R"({"error":"resized A 80x24"})"},
      {R"({"id":"k","method":"killProcessWithProcessId:signal:reply:","params":{"processId":"A","signal":-9}})",
       R"({"error":"killed A -9"})"},
      {R"({"id":8.5,"method":"createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:",)"
       R"("params":{"instanceId":"i","containerName":"web","command":["sh"],"terminal":true}})",
       R"({"error":null,"processId":"P-0"})"},
  };
  for (const Case& c : cases) {
    const ControlReply reply = exchange(client, c.request);
    // The id must come back with its JSON type intact: the cases use whole numbers, the string "k"
    // and the fraction 8.5.
    EXPECT_EQ(reply.id, Json::parse(c.request)["id"]) << c.request;
    // Asserted rather than expected, because the comparison below dereferences the result, which a
    // refused request does not have.
    ASSERT_TRUE(reply.result) << c.request << " refused: " << reply.refused.value_or("");
    // Compared as sorted JSON: the key order of a reply is not part of it.
    EXPECT_EQ(nlohmann::json::parse(reply.result->dump()), nlohmann::json::parse(c.result)) << c.request;
  }
  // The configure with /other was answered with accepted false, so it must not show up as a second
  // prefix.
  EXPECT_EQ(delegate_.prefixes(), std::vector<std::string>{"/data"});
  // A wait is answered when the process ends.
  client.send(R"({"id":9,"method":"waitProcessWithProcessId:reply:","params":{"processId":"A"}})");
  delegate_.answerWait("A", 3);
  EXPECT_EQ(control::waitProcessResult(*client.receive().result).exitCode, 3);
}

TEST_F(ControlSocketServerTest, RefusalsLeaveTheConnectionServing) {
  ControlClient client = connect();
  // Configured up front so that the ping after each refusal can answer with the engine's socket
  // path instead of an error.
  client.configure("/data");
  struct Case {
    std::string request;
    Json id;
    std::string reason;
    int descriptors = 0;
  };
  // A message that cannot be parsed has no id to echo, so its refusal carries null; once the JSON
  // parses, the refusal carries the request's own id. The \xC3 case is a UTF-8 lead byte without
  // its continuation byte. The descriptor cases send one descriptor with no fds entry, and two
  // descriptors for a single name. The last message is ten bytes over the size limit.
  const Case cases[] = {
      {"not json", nullptr, "Malformed message"},
      {"", nullptr, "Malformed message"},
      {"{\"id\":1,\"method\":\"pingWithReply:\",\"x\":\"\xC3\"}", nullptr, "Malformed message"},
      {R"({"id":2,"method":"shutdown"})", 2, "Unknown method: shutdown"},
      {R"({"id":3,"method":"killProcessWithProcessId:signal:reply:","params":{"processId":"A","signal":"TERM"}})", 3,
       "Invalid parameter: signal"},
      {R"({"id":4,"method":"pingWithReply:"})", 4, "Descriptors do not match fds", 1},
      {R"({"id":5,"method":"createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:",)"
       R"("params":{"instanceId":"i","containerName":"web","command":["sh"],"terminal":false},"fds":["stdin"]})",
       5, "Descriptors do not match fds", 2},
      {std::string(control::kMaxMessageBytes + 10, ' '), nullptr, "Malformed message"},
  };
  for (const Case& c : cases) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const std::vector<int> all{pipe[0], pipe[1]};
    // Passes the first c.descriptors ends of the pipe: none for most cases, the read end for 1,
    // both for 2. The local ends can be closed straight after the send, since descriptors in a
    // sent message stay open on their own.
    client.send(c.request, std::span<const int>(all.data(), static_cast<std::size_t>(c.descriptors)));
    ::close(pipe[0]);
    ::close(pipe[1]);
    const ControlReply reply = client.receive();
    // Cut to 200 characters so that a failure in the oversized case does not print the whole
    // message.
    EXPECT_EQ(reply.id, c.id) << c.request.substr(0, 200);
    EXPECT_EQ(reply.refused, c.reason) << c.request.substr(0, 200);
    // The next request on the same connection is served.
    EXPECT_EQ(client.ping().socketPath, kEngineSocket);
  }
}

TEST_F(ControlSocketServerTest, RefusedDescriptorsAreClosed) {
  ControlClient client = connect();
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int writeEnd[] = {pipe[1]};
  client.send(R"({"id":1,"method":"pingWithReply:"})", writeEnd);
  ::close(pipe[1]);
  EXPECT_EQ(client.receive().refused, "Descriptors do not match fds");
  // With the only other copy of the write end closed by the server, reading
  // the pipe sees its end.
  char byte = 0;
  // A pipe reports its end, a read of 0, only when no write end is left open. The pipe is blocking
  // and nothing is written to it, so a copy kept by the server would make this read hang rather
  // than return a wrong value.
  EXPECT_EQ(::read(pipe[0], &byte, 1), 0);
  ::close(pipe[0]);
}

TEST_F(ControlSocketServerTest, ConfigureAndPingBackToBack) {
  ControlClient client = connect();
  client.send(R"({"id":1,"method":"configureWithMirnPrefix:reply:","params":{"mirnPrefix":"/data"}})");
  // Sent before the first reply is read. The ping can answer with the socket path only if the
  // configure ahead of it has already been carried out, so this checks that requests on one
  // connection take effect in order.
  client.send(R"({"id":2,"method":"pingWithReply:"})");
  const ControlReply first = client.receive();
  const ControlReply second = client.receive();
  EXPECT_EQ(first.id, 1);
  EXPECT_TRUE(control::configureResult(*first.result));
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(control::pingResult(*second.result).socketPath, kEngineSocket);
}

TEST_F(ControlSocketServerTest, EachConnectionIsLogged) {
  const testing::ScopedEnvironment debugLogging("MIRN_LOG_LEVEL", "debug");
  const testing::LogCapture log;
  for (int count = 0; count < 2; ++count) {
    ControlClient client = connect();
    // The second round configures the same prefix again and is still accepted; a repeat counts as
    // success, unlike the differing prefix in EveryMethodReplies.
    EXPECT_TRUE(client.configure("/data"));  // answered, so accepted
  }
  const std::string line = "debug software.quorvantic.Mirn.XPCService/ControlSocket: Accepting new control connection\n";
  const std::string lines = log.contents();
  std::size_t seen = 0;
  // Counts occurrences by searching again from one character past each hit, until find answers
  // npos.
  for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++seen;
  EXPECT_EQ(seen, 2u) << lines;
}

TEST_F(ControlSocketServerTest, PendingWaitWhileStartIsAnswered) {
  ControlClient client = connect();
  client.send(R"({"id":"wait","method":"waitProcessWithProcessId:reply:","params":{"processId":"A"}})");
  client.send(R"({"id":"start","method":"startProcessWithProcessId:reply:","params":{"processId":"A"}})");
  // The wait was sent first but has no answer yet, so the start's reply must overtake it. Replies
  // are therefore matched by id, not by the order of the requests.
  EXPECT_EQ(client.receive().id, "start");
  delegate_.answerWait("A", 0);
  const ControlReply waited = client.receive();
  EXPECT_EQ(waited.id, "wait");
  EXPECT_EQ(control::waitProcessResult(*waited.result).exitCode, 0);
}

TEST_F(ControlSocketServerTest, ReplyToClosedConnectionIsDropped) {
  {
    ControlClient client = connect();
    client.send(R"({"id":1,"method":"waitProcessWithProcessId:reply:","params":{"processId":"gone"}})");
    // Closing the client before the wait is answered.
  }
  // The connection that asked is already closed, so this answer has nowhere to go. The new client
  // below shows that the server survived it.
  delegate_.answerWait("gone", 0);
  ControlClient next = connect();
  EXPECT_TRUE(next.configure("/data"));
}

TEST_F(ControlSocketServerTest, CreateHandsDescriptorsOver) {
  ControlClient client = connect();
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  control::CreateProcessRequest request{"i", "web", {"echo", "hi"}, false, {}};
  // The request takes ownership of input[0] and output[1], and is then moved into createProcess.
  // The test must close only the other two ends itself.
  request.streams.standardInput = UniqueFd(input[0]);
  request.streams.standardOutput = UniqueFd(output[1]);
  const control::CreateProcessReply reply = client.createProcess(std::move(request));
  // The number in the scripted id matches how many descriptors arrived with the create: two here,
  // hence P-2, while a create without streams gets P-0.
  EXPECT_EQ(reply.processId, "P-2");
  char text[16] = {};
  // The delegate writes each word of the command followed by a space: 4 + 1 + 2 + 1 = 8 bytes for
  // "echo hi ". The buffer starts zeroed, so the text is terminated for the string comparison.
  EXPECT_EQ(::read(output[0], text, sizeof(text)), 8);
  EXPECT_STREQ(text, "echo hi ");
  ::close(output[0]);
  ::close(input[1]);
}

// Sends `count` pings with ids 0, 1, ... without reading a reply; stops early
// when the socket's buffer stays full for 30 s (the server stopped reading)
// or the server closed the connection. Answers how many were sent.
int sendPingsWithoutReading(int socket, int count) {
  int sent = 0;
  while (sent < count) {
    const std::string request = R"({"id":)" + std::to_string(sent) + R"(,"method":"pingWithReply:"})";
    // MSG_DONTWAIT turns a full buffer into EAGAIN, which leads to the poll below. MSG_NOSIGNAL
    // makes a send to a closed connection fail with an error instead of killing the test process
    // with SIGPIPE.
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      ++sent;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd writable{socket, POLLOUT, 0};
    // Zero means the 30 s ran out and a negative value means poll failed; both end the sending.
    // After a successful poll the loop retries with the same id, as sent has not moved, so the ids
    // have no gaps.
    if (::poll(&writable, 1, 30'000) <= 0) break;
  }
  return sent;
}

TEST_F(ControlSocketServerTest, AClientThatReadsNoRepliesDelaysNoOtherClient) {
  ControlClient slow = connect();
  ASSERT_TRUE(slow.configure("/data"));
  EXPECT_EQ(sendPingsWithoutReading(slow.fd(), 1000), 1000);

  ControlClient other = connect();
  other.setReplyTimeout(std::chrono::seconds(30));
  EXPECT_EQ(other.ping().socketPath, kEngineSocket);

  // Every reply of the slow client waited for it, in order.
  slow.setReplyTimeout(std::chrono::seconds(30));
  // The configure reply was already read, so the first message left is the ping with id 0. The
  // assertion stops at the first id out of order instead of reporting every later one as well.
  for (int id = 0; id < 1000; ++id) ASSERT_EQ(slow.receive().id, id);
}

TEST_F(ControlSocketServerTest, AClientThatLeavesTooManyRepliesUnreadIsClosed) {
  ControlClient slow = connect();
  ASSERT_TRUE(slow.configure("/data"));
  // Replies of about 80 bytes: the unread ones pass the bound long before this.
  EXPECT_LT(sendPingsWithoutReading(slow.fd(), 100'000), 100'000);
  // This new connection never configured anything, yet gets the socket path: the prefix set by the
  // slow client outlives that client's connection.
  EXPECT_EQ(connect().ping().socketPath, kEngineSocket);
}

// The delegate releases those never started (or whose start failed) and
// keeps the others.
TEST_F(ControlSocketServerTest, ProcessesAConnectionCreatedGoToWithdrawalWhenItCloses) {
  {
    ControlClient client = connect();
    EXPECT_EQ(client.createProcess({"i", "web", {"sh"}, false, {}}).processId, "P-0");
    control::CreateProcessRequest withOutput{"i", "web", {"sh"}, false, {}};
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const UniqueFd readEnd(output[0]);
    withOutput.streams.standardOutput = UniqueFd(output[1]);
    EXPECT_EQ(client.createProcess(std::move(withOutput)).processId, "P-1");
    EXPECT_EQ(client.startProcess("P-1").error, "started P-1");
  }
  const std::vector<std::string> both{"P-0", "P-1"};
  // Both ids are expected, in the order of creation. The started process is reported as well, so
  // the choice of what to release is left to the delegate.
  EXPECT_EQ(delegate_.awaitWithdrawn(2), both);
  // Served after the closed connection's withdrawals: no other came.
  EXPECT_EQ(connect().ping().error, "ping() called before configure()");
  EXPECT_EQ(delegate_.awaitWithdrawn(2), both);
}

TEST_F(ControlSocketServerTest, SocketIsOwnerOnlyAndLocked) {
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions to
  // compare.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  testing::ScriptedControlDelegate other(kEngineSocket);
  ControlSocketServer second(runner_.context().get_executor(), path_, other);
  try {
    // The refusal must come from listen itself, while the fixture's server holds the same path;
    // start is not reached.
    second.listen();
    FAIL() << "a second server listened";
  } catch (const ControlSocketServerError& error) {
    EXPECT_EQ(std::string(error.what()), "Another engine is already listening on " + path_.string());
  }
  // The first server still answers.
  EXPECT_TRUE(connect().configure("/data"));
}

TEST(ControlSocketServerStart, ReplacesAStaleSocketAfterTheLastServerStopped) {
  testing::SocketFolder folder;
  testing::CoroutineRunner runner;
  testing::ScriptedControlDelegate delegate(kEngineSocket);
  const fs::path path = folder / "control" / "s.sock";
  {
    ControlSocketServer first(runner.context().get_executor(), path, delegate);
    first.listen();
    first.start();
  }
  // The socket file stays behind; the next server replaces it.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  ControlSocketServer next(runner.context().get_executor(), path, delegate);
  next.listen();
  next.start();
  EXPECT_TRUE(ControlClient::connect(path.string()).configure("/data"));
}

TEST(ControlSocketServerStop, AStoppedServerCanBeDestroyed) {
  testing::SocketFolder folder;
  testing::CoroutineRunner runner;
  testing::ScriptedControlDelegate delegate(kEngineSocket);
  ControlSocketServer server(runner.context().get_executor(), folder / "c" / "c.sock", delegate);
  server.listen();
  server.start();
  ControlClient client = ControlClient::connect((folder / "c" / "c.sock").string());
  EXPECT_TRUE(client.configure("/data"));
  // The client is still connected at this point. Afterwards new connections must fail, and the
  // server's destructor then runs on a server that was already stopped.
  server.stop();
  EXPECT_THROW(ControlClient::connect((folder / "c" / "c.sock").string()), control::ControlSocketError);
}

// A server whose connections, and the processes they create, draw on a
// descriptor budget of `capacity`.
struct BudgetedServer {
  explicit BudgetedServer(std::size_t capacity)
      : budget(std::make_shared<DescriptorBudget>(capacity, "control connections", Logger("test", "bound"))),
        server(runner.context().get_executor(), path, delegate, budget) {
    server.listen();
    server.start();
  }

  testing::SocketFolder folder;
  testing::CoroutineRunner runner;
  testing::ScriptedControlDelegate delegate{kEngineSocket};
  const fs::path path = folder / "c" / "c.sock";
  // Shared with the server, so a test can read how much is in use while the server draws on it. It
  // is declared before the server because the server's initializer takes it.
  const std::shared_ptr<DescriptorBudget> budget;
  ControlSocketServer server;
};

TEST(ControlSocketServerBound, AClientBeyondTheBoundOnConnectionsIsClosedAtOnce) {
  const BudgetedServer bounded(2);
  const fs::path& path = bounded.path;
  const std::shared_ptr<DescriptorBudget>& connections = bounded.budget;

  // Held in an optional so that reset can close this connection in the middle of the test, while
  // the second stays open.
  std::optional<ControlClient> first = ControlClient::connect(path.string());
  ControlClient second = ControlClient::connect(path.string());
  EXPECT_TRUE(first->configure("/data"));
  EXPECT_TRUE(second.configure("/data"));
  ControlClient beyond = ControlClient::connect(path.string());
  // Connecting succeeds even beyond the bound; the client learns of the closed connection only
  // when it asks for something.
  EXPECT_THROW(beyond.ping(), control::ControlSocketError);

  // A client that leaves makes room for the next.
  first.reset();
  // The server notices the closed client in its own time, so the count is polled. Once it falls to
  // 1, the next client brings it back to the capacity of 2.
  EXPECT_TRUE(wire::testing::eventually([&] { return connections->inUse() <= 1; }));
  EXPECT_EQ(ControlClient::connect(path.string()).ping().socketPath, kEngineSocket);
}

// The descriptors a created process holds until it starts count in the
// budget beside its connection's: a create whose descriptors do not fit is
// refused and they are closed.
TEST(ControlSocketServerBound, TheDescriptorsOfProcessesNotStartedCountInTheBudget) {
  const BudgetedServer bounded(4);
  const fs::path& path = bounded.path;
  const std::shared_ptr<DescriptorBudget>& budget = bounded.budget;

  const auto devNull = [] { return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); };
  {
    ControlClient client = ControlClient::connect(path.string());
    EXPECT_EQ(client.createProcess({"i", "web", {"sh"}, false, {devNull(), devNull(), devNull()}}).processId, "P-3");
    // One for the connection and three for the /dev/null descriptors fill the budget of 4. The
    // next create brings one more, which would make 5, so it is refused with an error in an
    // ordinary reply and the connection goes on.
    EXPECT_EQ(budget->inUse(), 4u);
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const UniqueFd readEnd(output[0]);
    const control::CreateProcessReply refused =
        client.createProcess({"i", "web", {"sh"}, false, {{}, UniqueFd(output[1]), {}}});
    EXPECT_EQ(refused.processId, std::nullopt);
    EXPECT_EQ(refused.error, "Too many descriptors held by processes not started");
    char byte = 0;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    // One without descriptors holds none.
    EXPECT_EQ(client.createProcess({"i", "web", {"sh"}, false, {}}).processId, "P-0");
  }
  // Closing the client must give back both its own share and the three descriptors of P-3, which
  // was never started.
  EXPECT_TRUE(wire::testing::eventually([&] { return budget->inUse() == 0; }));
}

TEST(ControlSocketServerStart, RefusesAFolderOpenToOthers) {
  testing::SocketFolder folder;
  testing::CoroutineRunner runner;
  testing::ScriptedControlDelegate delegate(kEngineSocket);
  fs::create_directory(folder / "open");
  // Mode 0711: others may only pass through the folder, not list or write it, and even that is
  // enough for listen to refuse.
  fs::permissions(folder / "open", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ControlSocketServer server(runner.context().get_executor(), folder / "open" / "s.sock", delegate);
  EXPECT_THROW(server.listen(), SocketDirectoryError);
  // The refusal has to come before the socket is made, so nothing may be left in the folder.
  EXPECT_FALSE(fs::exists(folder / "open" / "s.sock"));
}

}  // namespace
}  // namespace mirn
