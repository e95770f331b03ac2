/*
 * These tests send datagrams through a UDP forwarder to an echo server on loopback and check the
 * replies that come back. The forwarder keeps a flow per client, with its own socket towards the
 * target. The source port seen by the echo server therefore tells flows apart: the same port means
 * the flow was kept, and a new one means it was replaced. Client sockets have a receive time
 * limit, so a missing reply appears as an empty optional.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "runtime/port_forwarding.h"
#include "socket_test_support.h"

namespace mirn::runtime {
namespace {

namespace sockets = mirn::testing;
using sockets::receiveDatagram;
using sockets::sendDatagram;
using sockets::udpClient;
using sockets::UdpEchoServer;

using sockets::kLoopback;

class UdpForwarderTest : public ::testing::Test {
 protected:
  // Every forwarder of a test is closed with it, which ends what it ran on
  // the pool; the pool is joined before it goes.
  ~UdpForwarderTest() override { pool_.join(); }

  // Only the returned handle outlives this call, and it has to keep the forwarder running. The
  // system picks the listen port, which the tests read from port().
  std::unique_ptr<ForwarderHandle> forward(std::uint16_t targetPort, PortForwardingOptions options = {}) {
    AsioPortForwarding forwarding(pool_.get_executor(), std::move(options));
    return forwarding.start(ForwardedProtocol::udp, {kLoopback, 0}, {kLoopback, targetPort});
  }

  asio::thread_pool pool_{2};
};

TEST_F(UdpForwarderTest, EchoesDatagramsOfEverySize) {
  UdpEchoServer server;
  const auto forwarder = forward(server.port());
  const UniqueFd client = udpClient();

  // The sizes include both extremes: an empty datagram, and 65507 bytes, the largest IPv4 UDP
  // payload (65535 less 20 for the IP header and 8 for the UDP header). An empty reply differs
  // from a timeout, so losing the empty datagram fails the check too.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{65507}}) {
    const std::string payload = sockets::randomBytes(size, static_cast<unsigned>(size));
    sendDatagram(client.get(), payload, forwarder->port());
    EXPECT_EQ(receiveDatagram(client.get()), payload) << size << " bytes";
  }
}

TEST_F(UdpForwarderTest, EachClientGetsOnlyItsOwnReplies) {
  UdpEchoServer server;
  const auto forwarder = forward(server.port());
  const UniqueFd first = udpClient();
  const UniqueFd second = udpClient();

  // Both clients send all their datagrams in turn before either reads, so replies for the two
  // flows are under way together.
  for (int round = 0; round < 5; ++round) {
    sendDatagram(first.get(), "first " + std::to_string(round), forwarder->port());
    sendDatagram(second.get(), "second " + std::to_string(round), forwarder->port());
  }
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(receiveDatagram(first.get()), "first " + std::to_string(round));
    EXPECT_EQ(receiveDatagram(second.get()), "second " + std::to_string(round));
  }
}

TEST_F(UdpForwarderTest, IdleFlowEndsAndANewDatagramOpensAnother) {
  UdpEchoServer server;
  PortForwardingOptions options;
  options.udpIdleTimeout = std::chrono::milliseconds(100);
  // A flow holds one descriptor of the budget while it lasts.
  options.descriptors = std::make_shared<DescriptorBudget>(4, "flows", options.logger);
  // The options are moved into the forwarder, so the test keeps its own pointer to the shared
  // budget to watch flows come and go.
  const std::shared_ptr<DescriptorBudget> budget = options.descriptors;
  const auto forwarder = forward(server.port(), std::move(options));
  const UniqueFd client = udpClient();

  sendDatagram(client.get(), "one", forwarder->port());
  ASSERT_EQ(receiveDatagram(client.get()), "one");
  const std::uint16_t firstFlowPort = server.lastSenderPort();
  EXPECT_EQ(budget->inUse(), 1u);
  // The flow ends by its idle timer alone (the bound only catches a flow that
  // never ends: its work is a 100 ms timer).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (budget->inUse() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(budget->inUse(), 0u) << "the idle flow did not end";

  sendDatagram(client.get(), "two", forwarder->port());
  ASSERT_EQ(receiveDatagram(client.get()), "two");
  // A different source port shows that the second datagram went out through a new socket and not
  // the expired flow's.
  EXPECT_NE(server.lastSenderPort(), firstFlowPort);
}

TEST_F(UdpForwarderTest, ForwardingResumesOnceARefusingTargetListens) {
  const std::uint16_t targetPort = sockets::unusedPort(SOCK_DGRAM);
  const auto forwarder = forward(targetPort);
  // Each of the three early attempts is expected to time out, so the limit is short: together they
  // wait about 600 ms.
  const UniqueFd client = udpClient(200);

  // Nothing listens: the refusals reach the flow's socket and are ignored.
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendDatagram(client.get(), "early", forwarder->port());
    EXPECT_EQ(receiveDatagram(client.get()), std::nullopt);
  }
  // The server binds the very port the forwarder has been sending to, so the target recovers
  // without a new forwarder.
  UdpEchoServer server("127.0.0.1", targetPort);
  std::optional<std::string> reply;
  // Sending is repeated because a single datagram may be lost; 25 attempts of 200 ms bound the
  // wait at about 5 seconds.
  for (int attempt = 0; attempt < 25 && !reply; ++attempt) {
    sendDatagram(client.get(), "late", forwarder->port());
    reply = receiveDatagram(client.get());
  }
  EXPECT_EQ(reply, "late");
}

TEST_F(UdpForwarderTest, LeastRecentlyUsedFlowGoesFirstBeyondTheLimit) {
  UdpEchoServer server;
  PortForwardingOptions options;
  // With room for two flows, the third client pushes out the first, which has been idle longest.
  // The second must keep its flow, and the first gets a new one when it sends again.
  options.maxUdpFlows = 2;
  const auto forwarder = forward(server.port(), std::move(options));
  const UniqueFd first = udpClient();
  const UniqueFd second = udpClient();
  const UniqueFd third = udpClient();

  sendDatagram(first.get(), "a", forwarder->port());
  ASSERT_EQ(receiveDatagram(first.get()), "a");
  const std::uint16_t firstFlowPort = server.lastSenderPort();
  sendDatagram(second.get(), "b", forwarder->port());
  ASSERT_EQ(receiveDatagram(second.get()), "b");
  const std::uint16_t secondFlowPort = server.lastSenderPort();
  sendDatagram(third.get(), "c", forwarder->port());
  ASSERT_EQ(receiveDatagram(third.get()), "c");

  // The second client is checked before the first returns, because the first client's new flow
  // pushes out another one. This datagram also makes the second flow the more recently used,
  // leaving the third as the next to go.
  sendDatagram(second.get(), "b", forwarder->port());
  ASSERT_EQ(receiveDatagram(second.get()), "b");
  EXPECT_EQ(server.lastSenderPort(), secondFlowPort);
  sendDatagram(first.get(), "a", forwarder->port());
  ASSERT_EQ(receiveDatagram(first.get()), "a");
  EXPECT_NE(server.lastSenderPort(), firstFlowPort);
}

}  // namespace
}  // namespace mirn::runtime
