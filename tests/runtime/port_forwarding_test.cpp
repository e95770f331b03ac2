#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <thread>

#include "runtime/linux/command_runner.h"
#include "runtime/port_forwarding.h"
#include "runtime/testing/scripted_port_forwarding.h"
#include "socket_test_support.h"

namespace mirn::runtime {
namespace {

namespace sockets = mirn::testing;

using sockets::kLoopback;

struct ProtocolCase {
  const char* name;
  ForwardedProtocol protocol;
  // Must fit the protocol: TCP and UDP have separate port spaces, so a holder of the other type
  // would not be in the way.
  int socketType;
};

void PrintTo(const ProtocolCase& protocolCase, std::ostream* out) { *out << protocolCase.name; }

const ProtocolCase kProtocols[] = {
    {"tcp", ForwardedProtocol::tcp, SOCK_STREAM},
    {"udp", ForwardedProtocol::udp, SOCK_DGRAM},
};

class PortForwardingTest : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  // Every forwarder of a test is closed with it, which ends what it ran on
  // the pool; the pool is joined before it goes.
  ~PortForwardingTest() override { pool_.join(); }

  asio::thread_pool pool_{2};
};

// Holds 127.0.0.1:0 the way another program would: a listener for TCP, a
// bound socket for UDP.
UniqueFd holdPort(int socketType) {
  UniqueFd fd(::socket(AF_INET, socketType | SOCK_CLOEXEC, 0));
  // The port stays zero, so the kernel picks a free one; portOf reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (socketType == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

TEST_P(PortForwardingTest, PortInUseFailsAtOnceWithTheSystemText) {
  const UniqueFd holder = holdPort(GetParam().socketType);
  AsioPortForwarding forwarding(pool_.get_executor());
  try {
    // The target port is of no importance: the start has to fail on the listening side, before any
    // traffic.
    forwarding.start(GetParam().protocol, {kLoopback, portOf(holder.get())}, {kLoopback, 9});
    FAIL() << "the forwarder started on a port in use";
  } catch (const ForwarderError& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
}

// A target in a network namespace of the test's own, reached over a veth
// pair on a benchmark range that is never routed.
class NamespaceTarget {
 public:
  // The process id keeps runs side by side from colliding. The interface prefix is short because
  // Linux allows 15 characters for an interface name.
  NamespaceTarget() : name_("mirn-fwd-" + std::to_string(::getpid())), hostEnd_("mfwd" + std::to_string(::getpid())) {
    run({"netns", "add", name_});
    // The namespace must exist by now, as the peer end is created directly inside it.
    run({"link", "add", hostEnd_, "type", "veth", "peer", "name", "eth0", "netns", name_});
    // A /30 has room for just two hosts: .1 at this end and .2 in the namespace.
    run({"addr", "add", "198.18.0.1/30", "dev", hostEnd_});
    run({"link", "set", hostEnd_, "up"});
    run({"-n", name_, "addr", "add", "198.18.0.2/30", "dev", "eth0"});
    run({"-n", name_, "link", "set", "eth0", "up"});
    run({"-n", name_, "link", "set", "lo", "up"});
  }
  ~NamespaceTarget() {
    // Unlike the setup, this ignores failures, since a destructor must not throw. Deleting one end
    // of a veth pair removes the other too.
    runCommand({"/usr/sbin/ip", "link", "del", hostEnd_});
    runCommand({"/usr/sbin/ip", "netns", "del", name_});
  }

  std::string path() const { return "/run/netns/" + name_; }

 private:
  static void run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    runCommandChecked(arguments);
  }

  std::string name_;
  std::string hostEnd_;
};

TEST(PortForwardingNamespaceTest, ReachesATargetInAnotherNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const NamespaceTarget target;
  asio::thread_pool pool(2);
  AsioPortForwarding forwarding(pool.get_executor());
  const auto targetAddress = asio::ip::make_address("198.18.0.2");

  {
    // The server comes first because its port, picked by the kernel, is the forwarder's target.
    // Destruction runs the other way: client, forwarder, server.
    sockets::TcpServer server(sockets::echoUntilEof, "198.18.0.2", target.path());
    const auto forwarder = forwarding.start(ForwardedProtocol::tcp, {kLoopback, 0}, {targetAddress, server.port()});
    const UniqueFd client = sockets::connectTcp(forwarder->port());
    sockets::sendAll(client.get(), "over tcp");
    ::shutdown(client.get(), SHUT_WR);
    // The echo server ends only at end of file, so this returns only if the forwarder passes the
    // client's half-close on to the target and the target's close back.
    EXPECT_EQ(sockets::readToEnd(client.get()), "over tcp");
  }
  {
    sockets::UdpEchoServer server("198.18.0.2", 0, target.path());
    const auto forwarder = forwarding.start(ForwardedProtocol::udp, {kLoopback, 0}, {targetAddress, server.port()});
    const UniqueFd client = sockets::udpClient();
    sockets::sendDatagram(client.get(), "over udp", forwarder->port());
    EXPECT_EQ(sockets::receiveDatagram(client.get()), "over udp");
  }
  // Both forwarders went with their scopes above; pending work of a live one could keep the join
  // waiting.
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortForwardingTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedPortForwardingTest, ListensFailsOrHoldsPerPort) {
  testing::ScriptedPortForwarding forwarding;
  // Three ports, three behaviours: 8080 is left as it is and listens, 8081 fails with this text,
  // 8082 waits at its closed gate.
  forwarding.port(8081).failure = "Address already in use";
  forwarding.port(8082).gate.close();
  const ForwarderEndpoint target{asio::ip::make_address("192.168.64.2"), 80};
  const ForwarderEndpoint any{asio::ip::make_address("0.0.0.0"), 8080};

  auto listening = forwarding.start(ForwardedProtocol::tcp, any, target);
  EXPECT_EQ(listening->port(), 8080);
  try {
    forwarding.start(ForwardedProtocol::udp, {any.address, 8081}, target);
    FAIL() << "the scripted failure did not happen";
  } catch (const ForwarderError& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
  std::unique_ptr<ForwarderHandle> held;
  // This start blocks at the gate, so it needs a thread of its own.
  std::thread holder([&] { held = forwarding.start(ForwardedProtocol::tcp, {any.address, 8082}, target); });
  // Makes the next check certain instead of a race: the start has arrived but is held, so only
  // 8080 counts as listening.
  forwarding.port(8082).gate.waitUntilParked();
  EXPECT_EQ(forwarding.listening().size(), 1u);
  forwarding.port(8082).gate.open();
  // Joined before the results are read; held then keeps the forwarder on 8082 listening to the
  // end.
  holder.join();

  listening->close();
  // A second close must leave no second record, which the comparison with a single entry below
  // proves.
  listening->close();
  // The failed start on 8081 is counted too.
  EXPECT_EQ(forwarding.starts().size(), 3u);
  const std::vector<testing::ForwarderRecord> closed{{ForwardedProtocol::tcp, any, target}};
  EXPECT_EQ(forwarding.closes(), closed);
  const std::vector<testing::ForwarderRecord> open{{ForwardedProtocol::tcp, {any.address, 8082}, target}};
  EXPECT_EQ(forwarding.listening(), open);
}

}  // namespace
}  // namespace mirn::runtime
