/*
 * Runs the descriptor-passing socket server in-process and checks it from the client's side of its
 * Unix socket. A request carries JSON plus pipe ends; the scripted creation step writes the
 * command into the second pipe and returns an id with a withdrawal callback, and the server
 * answers one JSON object. The connection then stands for the client's interest in the process:
 * when it ends, the callback runs. Tests steer creation with a gate and wait on counters fed by
 * the callbacks, so they need no sleeps. Server threads and the test thread share the doubles'
 * state under their mutexes.
 */
#include "engine/host/fd_socket_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "logic/fd_passing_socket.h"
#include "platform/json_coding.h"
#include "platform/worker_pool.h"
#include "runtime/testing/gate.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using runtime::testing::Gate;

// What the process-creation step did, watched by the test.
class ScriptedProcesses {
 public:
  // Without the gate, creation runs at once on the server's thread.
  FDSocketServer::CreateProcess creator(bool gated = true) {
    // The returned function and the withdrawals it hands out keep a pointer to this object, so it
    // has to outlive the server that runs them.
    return [this, gated](CreateProcessFDRequest request, std::vector<UniqueFd> streams)
               -> asio::awaitable<std::optional<FDSocketServer::CreatedProcess>> {
      // The gate parks a worker thread, never the server's event loop.
      if (gated) co_await runBlocking(workerPool(), [this] { gate.pass(); });
      // The only pair that exists here. An empty result is what the server turns into "Container
      // '...' not found or not running".
      if (request.instanceId != "running" || request.containerName != "web") co_return std::nullopt;
      // Checked after the lookup, so an unknown container is reported as such even with an empty
      // command. The text of the exception reaches the client as the reply's error.
      if (request.command.empty()) throw std::runtime_error("exec failed: no command");
      const std::string text = request.command[0];
      // Needs two streams, which holds because the server refuses a request with fewer before
      // creation. The write comes before the reply, so a client that has its id can already read
      // the output. A pipe without a reader would raise SIGPIPE, so tests keep the read ends open.
      [[maybe_unused]] const auto written = ::write(streams[1].get(), text.data(), text.size());
      // Taken only after the wait at the gate: nothing suspends from here on, so the lock is never
      // held across a suspension.
      std::unique_lock lock(mutex_);
      // The id tells the order of creation and the number of streams: the second process, made
      // with three descriptors, is "P2-3". Requests refused above take no number.
      const std::string id = "P" + std::to_string(++created_) + "-" + std::to_string(streams.size());
      registered_.insert(id);
      changed_.notify_all();
      // As the registry does: a started process stays.
      co_return FDSocketServer::CreatedProcess{id, [this, id]() -> asio::awaitable<void> {
                                                 std::unique_lock lock(mutex_);
                                                 // Only the registration depends on the start. The
                                                 // count below rises either way, so a test can wait
                                                 // for the callback even when the process is meant to
                                                 // stay.
                                                 if (!started_.contains(id)) registered_.erase(id);
                                                 ++withdrawn_;
                                                 changed_.notify_all();
                                                 co_return;
                                               }};
    };
  }

  // Answers a copy made under the lock, so the caller can compare it while the server goes on
  // changing the original.
  std::set<std::string> registered() {
    const std::lock_guard lock(mutex_);
    return registered_;
  }

  // Has an effect only before the client hangs up: the withdrawal looks at this mark once, when it
  // runs.
  void start(const std::string& id) {
    const std::lock_guard lock(mutex_);
    started_.insert(id);
  }

  // Waits for `count` withdrawals, of started processes too.
  void waitUntilWithdrawn(int count) {
    std::unique_lock lock(mutex_);
    // The count covers the object's whole life and is never reset, so a test with several rounds
    // passes the running total.
    changed_.wait(lock, [&] { return withdrawn_ >= count; });
  }

  // A test closes it before sending a request to hold the creation midway, and opens it to let the
  // creation finish.
  Gate gate;

 private:
  // Guards the sets and counters below, which the server's threads change while the test thread
  // reads them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> registered_;
  std::set<std::string> started_;
  int created_ = 0;
  int withdrawn_ = 0;
};

// Counts failed accepts by error number.
class AcceptFailures {
 public:
  // The function keeps a pointer to this object, which therefore has to outlive the server that
  // calls it.
  std::function<void(int)> observer() {
    return [this](int error) {
      const std::lock_guard lock(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
    };
  }
  void waitFor(int error) {
    std::unique_lock lock(mutex_);
    // Searches all errors seen so far, so a failure that came before this call ends the wait at
    // once.
    changed_.wait(lock, [&] { return std::find(errors_.begin(), errors_.end(), error) != errors_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> errors_;
};

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

// Returns at the end of the pipe, which comes only when every copy of its write end is closed. A
// copy kept anywhere, in the server too, makes this block instead of returning.
std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

const std::string kRequest = R"({"instanceId":"running","containerName":"web","command":["echo"],"terminal":false})";

class FDSocketServerTest : public ::testing::Test {
 protected:
  FDSocketServerTest()
      : server_(runner_.context().get_executor(), socketPath_, processes_.creator(), failures_.observer()) {
    server_.start();
  }
  ~FDSocketServerTest() override {
    // Frees a worker still parked at the gate, as after an assertion that left the test early,
    // before the server is stopped.
    processes_.gate.open();
    server_.stop();
  }

  // Sends `data` with `fds` on a new connection and answers the reply's JSON.
  Json exchange(const std::string& data, const std::vector<int>& fds) {
    // Closed on return, so the client hangs up right after its reply and a process made for it is
    // withdrawn.
    const UniqueFd socket = FDPassingSocket::connect(socketPath_);
    FDPassingSocket::send(socket.get(), fds, data);
    return parseJson(FDPassingSocket::receive(socket.get(), 0, 4096).data);
  }

  // The order of these members matters: the path is built from the folder, and the server, last,
  // is destroyed first, while the runner and the doubles its callbacks point at still exist.
  testing::SocketFolder folder_;
  const std::string socketPath_ = (folder_ / "engine-fd.sock").string();
  testing::CoroutineRunner runner_;
  ScriptedProcesses processes_;
  AcceptFailures failures_;
  FDSocketServer server_;
};

TEST_F(FDSocketServerTest, Requests) {
  struct Case {
    const char* name;
    std::string data;
    int descriptors;
    std::string key;    // "processId" or "error"
    std::string value;  // empty: any text
  };
  // Complete, valid JSON as sent. An error reply therefore shows that the server read only part of
  // it, ending inside the long string.
  const std::string tooLong = R"({"instanceId":"running","containerName":"web","command":[")" +
                              std::string(70000, 'a') + R"("],"terminal":false})";
  // The cases share one server and run in this order. The expected ids rely on it: the two
  // successes are the first and second creation, so a new success placed before them shifts their
  // numbers.
  const Case cases[] = {
      {"OneDescriptor", kRequest, 1, "error", "Expected at least 2 file descriptors"},
      {"TwoDescriptors", kRequest, 2, "processId", "P1-2"},
      {"ThreeDescriptors", kRequest, 3, "processId", "P2-3"},
      {"StoppedInstance", R"({"instanceId":"stopped","containerName":"web","command":["sh"],"terminal":true})", 2,
       "error", "Container 'web' not found or not running"},
      {"UnknownContainer", R"({"instanceId":"running","containerName":"db","command":["sh"],"terminal":true})", 3,
       "error", "Container 'db' not found or not running"},
      {"MalformedJson", "{\"instanceId\":", 3, "error", ""},
      {"MissingKey", R"({"instanceId":"running","containerName":"web","command":["sh"]})", 2, "error", ""},
      {"CutAtTheLimit", tooLong, 2, "error", ""},
      {"CreationFails", R"({"instanceId":"running","containerName":"web","command":[],"terminal":false})", 2, "error",
       "exec failed: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipes[3];
    std::vector<int> fds;
    for (int index = 0; index < c.descriptors; ++index) fds.push_back(pipes[index].write.get());
    const Json reply = exchange(c.data, fds);
    ASSERT_EQ(reply.size(), 1u) << reply.dump();
    ASSERT_TRUE(reply.contains(c.key)) << reply.dump();
    if (c.value.empty()) {
      EXPECT_FALSE(reply[c.key].get<std::string>().empty());
    } else {
      EXPECT_EQ(reply[c.key], c.value);
    }
    // The server keeps none of the descriptors: once ours are closed, every
    // pipe reads to its end (with the command's output when a process was made).
    for (Pipe& pipe : pipes) pipe.write.reset();
    EXPECT_EQ(readAll(pipes[1].read.get()), c.key == "processId" ? "echo" : "");
    EXPECT_EQ(readAll(pipes[0].read.get()), "");
    EXPECT_EQ(readAll(pipes[2].read.get()), "");
  }
  // Each client hung up after its reply without a start: both processes made
  // were withdrawn, and only they.
  processes_.waitUntilWithdrawn(2);
  EXPECT_TRUE(processes_.registered().empty());
}

TEST_F(FDSocketServerTest, AConnectionIsHeldUntilItsClientHangsUp) {
  struct Case {
    const char* name;
    bool started;
    const char* sentAfterReply;  // null: nothing
    bool stays;
  };
  const Case cases[] = {
      {"NotStarted", false, nullptr, false},
      {"Started", true, nullptr, true},
      // Nothing is sent after the reply: anything is taken as the end.
      {"SendsMore", false, "more", false},
  };
  // Kept outside the loop so that the connections stay open until the second loop ends them one by
  // one.
  std::vector<UniqueFd> connections;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Pipe pipes[2];
    connections.push_back(FDPassingSocket::connect(socketPath_));
    FDPassingSocket::send(connections.back().get(), std::vector<int>{pipes[0].write.get(), pipes[1].write.get()},
                          kRequest);
    const Json reply = parseJson(FDPassingSocket::receive(connections.back().get(), 0, 4096).data);
    ASSERT_TRUE(reply.contains("processId")) << c.name << ": " << reply.dump();
    ids.push_back(reply["processId"]);
    if (c.started) processes_.start(ids.back());
  }
  // Held: nothing was withdrawn while every client stayed.
  EXPECT_EQ(processes_.registered(), std::set<std::string>(ids.begin(), ids.end()));
  std::set<std::string> staying;
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    if (cases[index].sentAfterReply) {
      FDPassingSocket::send(connections[index].get(), {}, cases[index].sentAfterReply);
    } else {
      connections[index].reset();
    }
    if (cases[index].stays) staying.insert(ids[index]);
  }
  // All three callbacks run, the started process's too. Waiting for the full count first keeps the
  // comparison below from reading the set too early.
  processes_.waitUntilWithdrawn(static_cast<int>(std::size(cases)));
  EXPECT_EQ(processes_.registered(), staying);
  // The client that sent more was hung up on.
  char byte = 0;
  // Zero is an orderly end. An error counts as well, since closing a Unix socket with unread data
  // can reset the peer.
  EXPECT_LE(::recv(connections[2].get(), &byte, 1, 0), 0);
}

TEST_F(FDSocketServerTest, ClientsAreServedInParallel) {
  // A client that has not sent its request yet holds back nobody.
  const UniqueFd idle = FDPassingSocket::connect(socketPath_);
  Pipe early[2];
  EXPECT_TRUE(exchange(kRequest, {early[0].write.get(), early[1].write.get()}).contains("processId"));

  // Two creations run at once.
  processes_.gate.close();
  Pipe first[2];
  FDPassingSocket::send(idle.get(), std::vector<int>{first[0].write.get(), first[1].write.get()}, kRequest);
  Pipe second[2];
  const UniqueFd other = FDPassingSocket::connect(socketPath_);
  FDPassingSocket::send(other.get(), std::vector<int>{second[0].write.get(), second[1].write.get()}, kRequest);
  // Returns only when both creations are parked together. A server that took one request at a time
  // would never bring the second one here.
  processes_.gate.waitUntilParked(2);
  processes_.gate.open();
  const Json firstReply = parseJson(FDPassingSocket::receive(idle.get(), 0, 4096).data);
  const Json secondReply = parseJson(FDPassingSocket::receive(other.get(), 0, 4096).data);
  ASSERT_TRUE(firstReply.contains("processId")) << firstReply.dump();
  ASSERT_TRUE(secondReply.contains("processId")) << secondReply.dump();
  EXPECT_NE(firstReply["processId"], secondReply["processId"]);
}

TEST_F(FDSocketServerTest, ProcessOfAClientThatLeftIsWithdrawn) {
  processes_.gate.close();
  // The pipes stay open: the process writes to its output.
  Pipe pipes[2];
  {
    const UniqueFd socket = FDPassingSocket::connect(socketPath_);
    FDPassingSocket::send(socket.get(), std::vector<int>{pipes[0].write.get(), pipes[1].write.get()}, kRequest);
    // Makes sure the creation is under way before the scope closes the socket, so the client
    // leaves in the middle of it.
    processes_.gate.waitUntilParked(1);
  }
  processes_.gate.open();
  processes_.waitUntilWithdrawn(1);
  EXPECT_TRUE(processes_.registered().empty());
}

TEST_F(FDSocketServerTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  Pipe pipes[2];
  // Made before the limit is lowered, because a new socket needs a free descriptor number itself.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The lowest free descriptor number becomes the limit: the server's next
  // accept has no number left.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit lowered = original;
  // The limit is one above the highest number allowed. If 20 is the lowest free number, 0 to 19
  // remain allowed and all are taken, so the next descriptor fails with EMFILE.
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath_.c_str());
  const int connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved at once, since the calls that follow may change errno before the message is printed.
  const int connectError = errno;
  // A connect succeeds once the connection is queued, before the server accepts it. Had it failed,
  // no accept would follow and this wait might not end.
  if (connected == 0) failures_.waitFor(EMFILE);
  // Restored before the result of the connect is asserted, because a failed assertion leaves the
  // test and the low limit would stay for the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(connected, 0) << std::strerror(connectError);

  // The connection is the one whose accept failed: a reply shows that the server tried again and
  // took it from the queue.
  FDPassingSocket::send(client.get(), std::vector<int>{pipes[0].write.get(), pipes[1].write.get()}, kRequest);
  const Json reply = parseJson(FDPassingSocket::receive(client.get(), 0, 4096).data);
  EXPECT_TRUE(reply.contains("processId")) << reply.dump();
}

// Served by several threads, as in the engine. Their event loop can see a
// request's arrival twice and hand the second sighting, stale by then, to the
// wait that holds the connection after its reply. Many quick creations give
// that race its chances to withdraw a process whose client stayed.
TEST(FDSocketServerOnThreads, ConnectionsStayHeldWhileTheirClientsStay) {
  constexpr int kRounds = 50;
  constexpr int kConnectionsEach = 10;  // well within the server's descriptor budget
  testing::SocketFolder folder;
  // Declared before the pool and the server, so destroyed after both: their callbacks point at it.
  ScriptedProcesses processes;
  asio::thread_pool threads(4);
  const std::string path = (folder / "engine-fd.sock").string();
  FDSocketServer server(threads.get_executor(), path, processes.creator(false));
  server.start();
  // Shared by all rounds and never read. 50 rounds of 10 creations write 4 bytes each, 2000 in
  // all, which fits in a pipe's default buffer, so no write blocks.
  Pipe pipes[2];
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<UniqueFd> connections;
    std::set<std::string> ids;
    for (int index = 0; index < kConnectionsEach; ++index) {
      connections.push_back(FDPassingSocket::connect(path));
      FDPassingSocket::send(connections.back().get(), std::vector<int>{pipes[0].write.get(), pipes[1].write.get()},
                            kRequest);
      const Json reply = parseJson(FDPassingSocket::receive(connections.back().get(), 0, 4096).data);
      ASSERT_TRUE(reply.contains("processId")) << reply.dump();
      ids.insert(reply["processId"].get<std::string>());
    }
    // None was withdrawn while every client stayed.
    std::vector<std::string> withdrawn;
    // Leaves the ids that were handed out but are no longer registered, so a failure names the
    // processes lost. Both sets are sorted, as the algorithm requires.
    std::ranges::set_difference(ids, processes.registered(), std::back_inserter(withdrawn));
    EXPECT_EQ(withdrawn, std::vector<std::string>{}) << "round " << round;
    connections.clear();
    // The total so far: round 3 waits for 30. It lets this round's withdrawals finish before the
    // next round begins.
    processes.waitUntilWithdrawn(round * kConnectionsEach);
  }
  EXPECT_TRUE(processes.registered().empty());
}

TEST(FDSocketServerStop, RemovesTheSocketFileAndClosesHeldConnections) {
  testing::SocketFolder folder;
  testing::CoroutineRunner runner;
  ScriptedProcesses processes;
  const std::string path = (folder / "engine-fd.sock").string();
  FDSocketServer server(runner.context().get_executor(), path, processes.creator());
  server.start();
  EXPECT_TRUE(fs::exists(path));
  Pipe pipes[2];
  const UniqueFd held = FDPassingSocket::connect(path);
  FDPassingSocket::send(held.get(), std::vector<int>{pipes[0].write.get(), pipes[1].write.get()}, kRequest);
  EXPECT_TRUE(parseJson(FDPassingSocket::receive(held.get(), 0, 4096).data).contains("processId"));
  server.stop();
  char byte = 0;
  // Exactly zero: the reply was already read and the client sent nothing more, so the stop shows
  // up as an orderly end.
  EXPECT_EQ(::recv(held.get(), &byte, 1, 0), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(FDPassingSocket::connect(path), FDSocketError);
}

}  // namespace
}  // namespace mirn
