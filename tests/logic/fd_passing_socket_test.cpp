/*
 * Checks descriptor passing over Unix domain sockets with real socket files: the control message
 * helpers against the system macros, then FDPassingSocket, then the createProcess exchange of
 * FDSocketClient. Connection holds both ends of a socket for tests that send and receive in turn,
 * while TestPeer answers from a second thread because createProcess waits for its reply. Pipes
 * serve as the descriptors handed over: text written to a received descriptor must come out at the
 * local read end.
 */
#include "logic/fd_passing_socket.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logic/cmsg.h"
#include "logic/fd_socket_client.h"
#include "platform/coding.h"
#include "platform/json_coding.h"
#include "test_folder.h"

namespace mirn {
namespace {

using testing::SocketFolder;
using testing::TestFolder;

// Pads the folder's path with 'x' to exactly `length` bytes. The folder's path and its slash must
// not be longer than that already, or the unsigned subtraction wraps round and append throws.
std::string pathOfLength(const TestFolder& folder, std::size_t length) {
  std::string path = folder.path().string() + "/";
  path.append(length - path.size(), 'x');
  return path;
}

// Reads to end of file, so it returns only when no write end of the pipe is open any more, whether
// original or received. A read error also ends the loop and gives the text so far.
std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  return text;
}

// Owns both ends, so a test can close one early with reset() and leave the other to the
// destructor.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// A connected pair made through listen and connect on a real socket file.
struct Connection {
  UniqueFd client;
  UniqueFd server;
  explicit Connection(const std::string& path) {
    // One thread is enough: the kernel queues the connection on the listener, so connect returns
    // before accept is called. The listener closes with the constructor, but the accepted pair
    // stays connected.
    const UniqueFd listener = FDPassingSocket::listen(path);
    client = FDPassingSocket::connect(path);
    server.reset(::accept(listener.get(), nullptr, nullptr));
  }
};

TEST(ControlMessageFunctions, MatchTheMacros) {
  // The lengths of zero to three descriptors. 4 and 12 are not multiples of 8, so padding matters:
  // on 64-bit Linux, 4 bytes give a length of 20 but a space of 24.
  for (const std::size_t length : {0u, 4u, 8u, 12u}) {
    EXPECT_EQ(mirn_cmsg_space(length), CMSG_SPACE(length));
    EXPECT_EQ(mirn_cmsg_len(length), CMSG_LEN(length));
  }
  unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  // Without a control buffer the control length is 0, and there is no first header to return.
  EXPECT_EQ(mirn_cmsg_firsthdr(&message), nullptr);
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = mirn_cmsg_firsthdr(&message);
  ASSERT_EQ(static_cast<void*>(header), static_cast<void*>(control));
  EXPECT_EQ(mirn_cmsg_data(header), CMSG_DATA(header));
}

TEST(FDPassingSocket, PathLengthLimit) {
  const SocketFolder folder;
  struct Case {
    std::size_t length;
    bool tooLong;
  };
  // 103 bytes is the longest path accepted and 104 the shortest refused, for connect and listen
  // alike.
  for (const Case c : {Case{103, false}, Case{104, true}, Case{200, true}}) {
    const std::string path = pathOfLength(folder, c.length);
    try {
      FDPassingSocket::connect(path);
      ADD_FAILURE() << "connected to " << path;
    } catch (const FDSocketError& error) {
      if (c.tooLong) {
        EXPECT_EQ(error.kind(), FDSocketError::Kind::pathTooLong);
        EXPECT_STREQ(error.what(), "Socket path too long");
      } else {
        // The length passed, so the system was asked and found no file at this path.
        EXPECT_EQ(error, FDSocketError::connectFailed(ENOENT));
      }
    }
    // This must follow the connect check: listen creates the file, and connect would then no
    // longer fail with ENOENT.
    if (c.tooLong) {
      EXPECT_THROW(FDPassingSocket::listen(path), FDSocketError);
    } else {
      EXPECT_TRUE(FDPassingSocket::listen(path).valid());
    }
  }
}

TEST(FDPassingSocket, ConnectFailuresCarryTheSystemText) {
  const SocketFolder folder;
  const std::string stale = folder / "stale.sock";
  FDPassingSocket::listen(stale);  // closed at once: the file stays, nobody listens
  struct Case {
    std::string path;
    std::string message;
  };
  // A socket file without a listener refuses the connection, while a path without a file is not
  // found. The message keeps the two apart.
  for (const Case& c : {Case{stale, "Connect failed: Connection refused"},
                        Case{folder / "missing.sock", "Connect failed: No such file or directory"}}) {
    try {
      FDPassingSocket::connect(c.path);
      ADD_FAILURE() << c.path;
    } catch (const FDSocketError& error) {
      EXPECT_STREQ(error.what(), c.message.c_str());
    }
  }
}

TEST(FDPassingSocket, ListenReplacesAStaleSocketFile) {
  const SocketFolder folder;
  const std::string path = folder / "engine-fd.sock";
  // The returned descriptor is closed at once, but its file remains. A plain bind to that path
  // would fail as already in use, so the second listen has to remove the file first.
  FDPassingSocket::listen(path);
  const UniqueFd listener = FDPassingSocket::listen(path);
  EXPECT_TRUE(FDPassingSocket::connect(path).valid());
}

TEST(FDPassingSocket, DescriptorsWorkOnTheFarSide) {
  const SocketFolder folder;
  for (const std::size_t count : {0u, 2u, 3u}) {
    SCOPED_TRACE(count);
    // Each round uses the same path, which works because listen replaces the file left by the
    // round before.
    const Connection connection(folder / "fd.sock");
    std::vector<Pipe> pipes(count);
    std::vector<int> writeEnds;
    for (const auto& pipe : pipes) writeEnds.push_back(pipe.write.get());

    // Only plain numbers are passed, so the pipes still own their write ends and have to close
    // them below.
    FDPassingSocket::send(connection.client.get(), writeEnds, R"({"n":1})");
    FDMessage message = FDPassingSocket::receive(connection.server.get(), 3, 65536);
    EXPECT_EQ(message.data, R"({"n":1})");
    ASSERT_EQ(message.fds.size(), count);
    for (std::size_t index = 0; index < count; ++index) {
      const std::string text = "through " + std::to_string(index);
      ASSERT_EQ(::write(message.fds[index].get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // The received copy and the original must both be closed before readAll, or it would wait
      // for an end of file that never comes.
      message.fds[index].reset();
      pipes[index].write.reset();
      EXPECT_EQ(readAll(pipes[index].read.get()), text);
    }
  }
}

TEST(FDPassingSocket, ReceiveWithoutRoomForDescriptorsDropsThem) {
  const SocketFolder folder;
  const Connection connection(folder / "fd.sock");
  Pipe pipe;
  const int fds[] = {pipe.write.get()};
  FDPassingSocket::send(connection.client.get(), fds, "{}");
  // With room for 0 descriptors the data still arrives whole, and the descriptor sent along causes
  // no error.
  const FDMessage message = FDPassingSocket::receive(connection.server.get(), 0, 4096);
  EXPECT_EQ(message.data, "{}");
  EXPECT_TRUE(message.fds.empty());
}

TEST(FDPassingSocket, ReceiveFromAClosedPeerGivesNoData) {
  const SocketFolder folder;
  Connection connection(folder / "fd.sock");
  connection.client.reset();
  // A closed peer is not an error for receive; the caller recognises it by the empty data.
  const FDMessage message = FDPassingSocket::receive(connection.server.get(), 3, 4096);
  EXPECT_TRUE(message.data.empty());
  EXPECT_TRUE(message.fds.empty());
}

// By default, writing to a closed socket raises SIGPIPE, which ends the process. The failure must
// reach the caller as an exception instead.
TEST(FDPassingSocket, SendToAClosedPeerFailsWithoutASignal) {
  const SocketFolder folder;
  Connection connection(folder / "fd.sock");
  connection.server.reset();
  try {
    // The first send may still be buffered; the next meets the reset peer.
    for (int attempt = 0; attempt < 2; ++attempt) FDPassingSocket::send(connection.client.get(), {}, "{}");
    ADD_FAILURE() << "send to a closed peer succeeded";
  } catch (const FDSocketError& error) {
    EXPECT_EQ(error.kind(), FDSocketError::Kind::sendFailed);
    EXPECT_TRUE(error.errorNumber() == EPIPE || error.errorNumber() == ECONNRESET) << error.what();
  }
}

// Written by the signal handler on the receiving thread and read by the test's thread, hence
// atomic.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// The state letter of a thread of this process ('S' while it sleeps in a call).
char threadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may contain spaces or ')' itself, so the last ')'
  // is the one to find. In "12 (a b) S 1" it is at index 7 and the state at index 9.
  const auto end = line.rfind(')');
  // A '?' means that the line could not be read or is too short, for instance because the thread
  // has ended.
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

TEST(FDPassingSocket, InterruptedReceiveIsRepeated) {
  struct sigaction action{};
  action.sa_handler = countInterruption;  // no SA_RESTART: recvmsg sees EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const SocketFolder folder;
  const Connection connection(folder / "fd.sock");
  std::atomic<pid_t> receiverId{0};
  // The receiver publishes two identities: pthread_kill needs this handle, while the path under
  // /proc needs the kernel's thread id.
  std::promise<pthread_t> handle;
  auto received = std::async(std::launch::async, [&] {
    receiverId = ::gettid();
    handle.set_value(::pthread_self());
    return FDPassingSocket::receive(connection.server.get(), 3, 4096).data;
  });
  const pthread_t receiver = handle.get_future().get();
  while (receiverId == 0 || threadState(receiverId) != 'S') std::this_thread::yield();
  // The signal is sent only once the receiver sleeps. Sent earlier, it could run the handler
  // before recvmsg was entered, and no call would be interrupted.
  ASSERT_EQ(::pthread_kill(receiver, SIGUSR1), 0);
  while (interruptions == 0) std::this_thread::yield();
  // Asleep again: the interrupted call was made anew.
  while (threadState(receiverId) != 'S') std::this_thread::yield();
  // Nothing is sent until the signal has been handled, so this text can only be read by a repeated
  // call.
  FDPassingSocket::send(connection.client.get(), {}, "after the signal");
  EXPECT_EQ(received.get(), "after the signal");
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// Plays the engine's side of one createProcess: receives the request with up
// to 3 descriptors and sends `reply`.
class TestPeer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns,
  // even if accept has not been reached.
  TestPeer(std::string path, std::string reply) : listener_(FDPassingSocket::listen(path)) {
    served_ = std::async(std::launch::async, [this, reply = std::move(reply)] {
      const UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
      FDMessage request = FDPassingSocket::receive(connection.get(), 3, 65536);
      FDPassingSocket::send(connection.get(), {}, reply);
      return request;
    });
  }
  // Waits for the exchange to end and rethrows an exception from the peer's thread. It can be
  // called once, since get() uses up the future.
  FDMessage request() { return served_.get(); }

 private:
  // Declared before served_ and so destroyed after it: the future of std::async waits for its
  // task, which still uses this listener.
  UniqueFd listener_;
  std::future<FDMessage> served_;
};

TEST(FDSocketClient, CreateProcessReadsTheReply) {
  const SocketFolder folder;
  const std::string path = folder / "engine-fd.sock";
  const CreateProcessFDRequest config{"instance-1", "web", {"/bin/sh", "-c", "echo hi"}, true};
  // Valid JSON, but at 5016 bytes longer than createProcess takes in one reply, so a DecodeError
  // is expected.
  const std::string longReply = R"({"processId":")" + std::string(5000, 'A') + R"("})";
  // A processId means success, invalidResponse an FDSocketError, and neither of them a
  // DecodeError.
  struct Case {
    std::string reply;
    std::optional<std::string> processId;
    bool invalidResponse;
  };
  for (const Case& c : {Case{R"({"processId":"5D8F0C2E-0000-4000-8000-000000000001"})",
                             "5D8F0C2E-0000-4000-8000-000000000001", false},
                        Case{R"({"error":"Container 'web' not found or not running"})", std::nullopt, true},
                        Case{"{}", std::nullopt, true}, Case{longReply, std::nullopt, false}}) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    // A peer serves a single connection, so each case needs its own.
    TestPeer peer(path, c.reply);
    Pipe in, out;
    if (c.processId) {
      const FDSocketClient::CreatedProcess created =
          FDSocketClient::createProcess(path, config, in.read.get(), out.write.get());
      EXPECT_EQ(created.processId, *c.processId);
      // The connection is the caller's to close.
      EXPECT_TRUE(created.connection);
    } else if (c.invalidResponse) {
      try {
        FDSocketClient::createProcess(path, config, in.read.get(), out.write.get());
        ADD_FAILURE();
      } catch (const FDSocketError& error) {
        // A reply with an "error" key and one with no keys give the same text; the engine's own
        // error message does not appear in it.
        EXPECT_STREQ(error.what(), "Invalid response from server");
      }
    } else {
      EXPECT_THROW(FDSocketClient::createProcess(path, config, in.read.get(), out.write.get()), DecodeError);
    }
    const FDMessage request = peer.request();
    // Checked for failed cases too, because the request goes out before the reply is read.
    EXPECT_EQ(decodeJson<CreateProcessFDRequest>(request.data, DateStrategy::secondsSince1970), config);
    EXPECT_EQ(request.fds.size(), 2u);
    // The caller's own descriptors stay open.
    EXPECT_EQ(::write(out.write.get(), "x", 1), 1);
  }
}

TEST(FDSocketClient, SendsStandardErrorThird) {
  const SocketFolder folder;
  const std::string path = folder / "engine-fd.sock";
  TestPeer peer(path, R"({"processId":"P"})");
  Pipe in, out, err;
  EXPECT_EQ(FDSocketClient::createProcess(path, {"i", "c", {"true"}, false}, in.read.get(), out.write.get(),
                                          err.write.get())
                .processId,
            "P");
  FDMessage request = peer.request();
  ASSERT_EQ(request.fds.size(), 3u);
  // The exact text pins the key names and their order.
  EXPECT_EQ(request.data, R"({"instanceId":"i","containerName":"c","command":["true"],"terminal":false})");
  // Writing to index 2 and reading from err proves the position of the descriptor, not just the
  // count.
  ASSERT_EQ(::write(request.fds[2].get(), "e", 1), 1);
  request.fds[2].reset();
  err.write.reset();
  EXPECT_EQ(readAll(err.read.get()), "e");
}

TEST(CreateProcessFDResponse, LeavesAbsentKeysOut) {
  // A field that is not set is left out and not written as null, so a response with neither field
  // becomes "{}".
  EXPECT_EQ(encodeJson(CreateProcessFDResponse::withProcessId("P"), DateStrategy::secondsSince1970),
            R"({"processId":"P"})");
  EXPECT_EQ(encodeJson(CreateProcessFDResponse::withError("E"), DateStrategy::secondsSince1970), R"({"error":"E"})");
  EXPECT_EQ(encodeJson(CreateProcessFDResponse{}, DateStrategy::secondsSince1970), "{}");
}

}  // namespace
}  // namespace mirn
