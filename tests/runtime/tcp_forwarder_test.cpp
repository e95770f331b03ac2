/*
 * These tests drive a TCP forwarder over real loopback sockets: a client connects to the
 * forwarder's port, the forwarder connects on to a target port, and the checks look at what the
 * client reads back. The fixture owns the thread pool that the forwarders run on, and each test
 * supplies the target, such as an echo server, a port without a listener or a listener with a full
 * queue. A refused, timed-out, over-budget or closed connection shows up at the client as end of
 * file.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "runtime/port_forwarding.h"
#include "socket_test_support.h"

namespace mirn::runtime {
namespace {

namespace sockets = mirn::testing;
using sockets::connectTcp;
using sockets::readExactly;
using sockets::readToEnd;
using sockets::sendAll;
using sockets::TcpServer;

using sockets::kLoopback;

class TcpForwarderTest : public ::testing::Test {
 protected:
  // Every forwarder of a test is closed with it, which ends what it ran on
  // the pool; the pool is joined before it goes.
  ~TcpForwarderTest() override { pool_.join(); }

  // The AsioPortForwarding object is gone once this returns, so the tests rely on the returned
  // handle alone to keep the forwarder going. Listen port 0 lets the system pick a free port,
  // which the test reads back through port().
  std::unique_ptr<ForwarderHandle> forward(std::uint16_t targetPort, PortForwardingOptions options = {}) {
    AsioPortForwarding forwarding(pool_.get_executor(), std::move(options));
    return forwarding.start(ForwardedProtocol::tcp, {kLoopback, 0}, {kLoopback, targetPort});
  }

  asio::thread_pool pool_{2};
};

TEST_F(TcpForwarderTest, RelaysAMebibyteEachWay) {
  TcpServer server(sockets::echoUntilEof);
  const auto forwarder = forward(server.port());
  const std::string payload = sockets::randomBytes(1 << 20, 1);

  const UniqueFd client = connectTcp(forwarder->port());
  // Writing needs its own thread because the echo comes back while the payload is still going out.
  // If one thread sent the whole mebibyte before reading, the buffers in both directions could
  // fill and leave both ends blocked.
  std::thread writer([&] {
    sendAll(client.get(), payload);
    ::shutdown(client.get(), SHUT_WR);
  });
  const std::string echoed = readToEnd(client.get());
  writer.join();
  EXPECT_EQ(echoed, payload);
}

TEST_F(TcpForwarderTest, HalfCloseStillReceivesTheReply) {
  // The handler answers only after it has read end of file, so the reply proves two things: the
  // client's half close was passed on, and the other direction stayed open.
  TcpServer server([](int fd) {
    const std::string request = readToEnd(fd);
    sendAll(fd, "got " + request);
  });
  const auto forwarder = forward(server.port());

  const UniqueFd client = connectTcp(forwarder->port());
  sendAll(client.get(), "question");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(client.get()), "got question");
}

TEST_F(TcpForwarderTest, ServerClosingFirstEndsTheClient) {
  // The client neither sends nor shuts down its side, so its end of file has to come from the
  // server's side.
  TcpServer server([](int fd) { sendAll(fd, "bye"); });
  const auto forwarder = forward(server.port());

  const UniqueFd client = connectTcp(forwarder->port());
  EXPECT_EQ(readToEnd(client.get()), "bye");
}

TEST_F(TcpForwarderTest, RefusedTargetClosesTheClient) {
  // With a connect limit this long, only the refusal can end the client.
  PortForwardingOptions options;
  options.connectTimeout = std::chrono::hours(1);
  const auto forwarder = forward(sockets::unusedPort(SOCK_STREAM), std::move(options));

  const UniqueFd client = connectTcp(forwarder->port());
  // Connecting to the forwarder succeeds even though the target refuses, so the failure can only
  // appear as an empty read.
  EXPECT_EQ(readToEnd(client.get()), "");
}

TEST_F(TcpForwarderTest, UnansweredTargetClosesTheClientAtTheConnectLimit) {
  // A listener whose queue is full drops further connection requests unanswered.
  const UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(target.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // On Linux a backlog of 0 still leaves room for one established connection, which `queued` takes
  // below. Nothing accepts it, so it must stay open until the test ends to keep the queue full.
  ASSERT_EQ(::listen(target.get(), 0), 0);
  // The bind asked for port 0, so the address has to be read back to learn the chosen port.
  socklen_t length = sizeof address;
  ::getsockname(target.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const UniqueFd queued = connectTcp(ntohs(address.sin_port));

  PortForwardingOptions options;
  options.connectTimeout = std::chrono::milliseconds(200);
  const auto forwarder = forward(ntohs(address.sin_port), std::move(options));
  const UniqueFd client = connectTcp(forwarder->port());
  EXPECT_EQ(readToEnd(client.get()), "");
}

TEST_F(TcpForwarderTest, HundredConnectionsAtOnce) {
  TcpServer server(sockets::echoUntilEof);
  const auto forwarder = forward(server.port());

  std::vector<UniqueFd> clients;
  // All clients connect before the first one sends, which keeps 100 relays open together. The
  // numbered texts then reveal bytes that reach the wrong client.
  for (int index = 0; index < 100; ++index) clients.push_back(connectTcp(forwarder->port()));
  for (std::size_t index = 0; index < clients.size(); ++index) {
    sendAll(clients[index].get(), "client " + std::to_string(index) + ";");
  }
  for (std::size_t index = 0; index < clients.size(); ++index) {
    const std::string expected = "client " + std::to_string(index) + ";";
    EXPECT_EQ(readExactly(clients[index].get(), expected.size()), expected);
  }
  clients.clear();
}

TEST_F(TcpForwarderTest, AConnectionBeyondTheDescriptorBudgetIsClosedAtOnce) {
  TcpServer server(sockets::echoUntilEof);
  PortForwardingOptions options;
  // A relayed connection takes two descriptors, so a budget of 4 admits two clients and the third
  // is closed. When one of them ends, use falls from 4 to 2 and another client fits.
  options.descriptors = std::make_shared<DescriptorBudget>(4, "forwarded connections", options.logger);
  const std::shared_ptr<DescriptorBudget> budget = options.descriptors;
  const auto forwarder = forward(server.port(), std::move(options));

  std::vector<UniqueFd> relayed;
  for (int index = 0; index < 2; ++index) {
    relayed.push_back(connectTcp(forwarder->port()));
    sendAll(relayed.back().get(), "ping");
    // The round trip shows that this relay is complete and holds both its descriptors before the
    // next client connects.
    ASSERT_EQ(readExactly(relayed.back().get(), 4), "ping");
  }
  const UniqueFd refused = connectTcp(forwarder->port());
  EXPECT_EQ(readToEnd(refused.get()), "");

  // A connection that ends gives its descriptors back to the next client.
  ::shutdown(relayed[0].get(), SHUT_WR);
  EXPECT_EQ(readToEnd(relayed[0].get()), "");
  // The client can see end of file before the forwarder has given the descriptors back, so the
  // test polls the budget, for 30 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (budget->inUse() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const UniqueFd admitted = connectTcp(forwarder->port());
  sendAll(admitted.get(), "pong");
  EXPECT_EQ(readExactly(admitted.get(), 4), "pong");
}

TEST_F(TcpForwarderTest, CloseEndsLiveConnectionsAndFreesThePort) {
  TcpServer server(sockets::echoUntilEof);
  AsioPortForwarding forwarding(pool_.get_executor());
  auto forwarder = forwarding.start(ForwardedProtocol::tcp, {kLoopback, 0}, {kLoopback, server.port()});
  const std::uint16_t port = forwarder->port();

  const UniqueFd client = connectTcp(port);
  sendAll(client.get(), "ping");
  ASSERT_EQ(readExactly(client.get(), 4), "ping");

  forwarder->close();
  // A second close must do no harm.
  forwarder->close();
  EXPECT_EQ(readToEnd(client.get()), "");
  // The closed handle still exists here, so it is close() and not the destructor that must have
  // freed the port.
  const auto again = forwarding.start(ForwardedProtocol::tcp, {kLoopback, port}, {kLoopback, server.port()});
  EXPECT_EQ(again->port(), port);
}

}  // namespace
}  // namespace mirn::runtime
