// An instance's port forwarders on the scripted forwarding: where each port
// listens and what it reaches, the conflicts of ports that cannot be
// forwarded, and the closes of a stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance_lifecycle_fixture.h"

namespace mirn::testing {
namespace {

using runtime::ForwardedProtocol;
using runtime::testing::ForwarderRecord;


// Builds an expected record from address literals; make_address throws on text that is no address,
// so a typing error here fails the test.
ForwarderRecord record(ForwardedProtocol protocol, const char* bind, std::uint16_t hostPort, const char* target,
                       std::uint16_t containerPort) {
  return ForwarderRecord{protocol, {asio::ip::make_address(bind), hostPort},
                         {asio::ip::make_address(target), containerPort}};
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class PortForwardingTest : public InstanceLifecycleFixture {};

TEST_F(PortForwardingTest, EveryPortListensWhereItSaysOrBecomesAConflict) {
  const std::string image = std::string("    image: ") + kImage + "\n";
  // The expected conflicts and starts below follow the services in this order, bad, cache, db,
  // web, and within a service the order of its ports.
  install("services:\n"
          "  bad:\n" + image + "    ports: [\"999.1.1.1:7001:70\"]\n"
          "  cache:\n" + image + "    ports: [\"6379:6379\", \"6380\"]\n"
          "  db:\n" + image + "    ports: [\"5432:5432\"]\n"
          "  web:\n" + image + "    ports: [\"127.0.0.1:8080:80\", \"8081:80\", \"9090:90/udp\", \"7000\"]\n");
  // Without an interface the container has no address to forward to.
  fakeRuntime->container("i-1-cache").interfaces = {};
  fakeRuntime->container("i-1-web").interfaces = {{"eth0", "10.0.0.2/24", "10.0.0.254"}};
  fakeRuntime->container("i-1-db").interfaces = {{"eth0", "10.0.0.3/24", "10.0.0.254"}};
  // This port has a valid address and target but fails when it starts to listen, unlike the two
  // above, which never get that far.
  forwarding->port(5432).failure = "Address already in use";

  ::testing::internal::CaptureStderr();
  const AppInstance started = run(service->startInstance(kInstance));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(started.state, InstanceState::running);
  // Three reasons, one conflict each, in service order and not by port number. Port 6380 has no
  // host port, so it is not listed. The start as a whole still succeeds.
  const std::vector<PortConflict> conflicts = {
      {7001, "bad", "Invalid address 999.1.1.1:7001", ForwardedProtocol::tcp},
      {6379, "cache", "No IP address for container cache", ForwardedProtocol::tcp},
      {5432, "db", "Address already in use", ForwardedProtocol::tcp},
  };
  EXPECT_EQ(started.portConflicts, conflicts);
  EXPECT_EQ(peer->instances().at(kInstance).portConflicts, conflicts);
  // The double records attempts, so the failed 5432 is among the four starts while only three
  // forwarders end up listening.
  EXPECT_EQ(forwarding->starts(), (std::vector<ForwarderRecord>{
                                      record(ForwardedProtocol::tcp, "0.0.0.0", 5432, "10.0.0.3", 5432),
                                      record(ForwardedProtocol::tcp, "127.0.0.1", 8080, "10.0.0.2", 80),
                                      record(ForwardedProtocol::tcp, "0.0.0.0", 8081, "10.0.0.2", 80),
                                      record(ForwardedProtocol::udp, "0.0.0.0", 9090, "10.0.0.2", 90),
                                  }));
  EXPECT_EQ(forwarding->listening().size(), 3u);
  EXPECT_EQ(peer->portForwarderCount(kInstance), 3u);
  EXPECT_EQ(occurrences(log, "No IP for container cache, skipping port forwarders"), 2u);
  EXPECT_NE(log.find("Port forwarder started: 127.0.0.1:8080 -> 10.0.0.2:80 (tcp)"), std::string::npos);
  EXPECT_NE(log.find("Port forwarder started: 0.0.0.0:8081 -> 10.0.0.2:80 (tcp)"), std::string::npos);
  EXPECT_NE(log.find("Port forwarder started: 0.0.0.0:9090 -> 10.0.0.2:90 (udp)"), std::string::npos);
  EXPECT_NE(log.find("Failed to start port forwarder on port 5432: Address already in use"), std::string::npos);
  EXPECT_NE(log.find("3 port conflict(s) for instance i-1: port 7001 (bad), port 6379 (cache), port 5432 (db)"),
            std::string::npos);
  // A port without a host port is passed over silently: no forwarder, no conflict and no log line.
  EXPECT_EQ(log.find("7000"), std::string::npos);

  // The stop closes them in the order they started; a second stop has none.
  ::testing::internal::CaptureStderr();
  const AppInstance stopped = run(service->stopInstance(kInstance));
  // The second stop finds no forwarders left and must succeed without closing anything again.
  run(service->stopInstance(kInstance));
  const std::string stopLog = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped.portConflicts.empty());
  EXPECT_EQ(forwarding->closes(), (std::vector<ForwarderRecord>{
                                      record(ForwardedProtocol::tcp, "127.0.0.1", 8080, "10.0.0.2", 80),
                                      record(ForwardedProtocol::tcp, "0.0.0.0", 8081, "10.0.0.2", 80),
                                      record(ForwardedProtocol::udp, "0.0.0.0", 9090, "10.0.0.2", 90),
                                  }));
  EXPECT_EQ(occurrences(stopLog, "Stopped 3 port forwarders for instance i-1"), 1u);
  // Looks for the shorter text too, so a second line with another number, such as "Stopped 0 port
  // forwarders", would be caught.
  EXPECT_EQ(occurrences(stopLog, "port forwarders for instance"), 1u);
  EXPECT_EQ(peer->portForwarderCount(kInstance), 0u);
}

TEST_F(PortForwardingTest, AnInstanceWithoutPortsForwardsNothing) {
  install(std::string("services:\n  web:\n    image: ") + kImage + "\n");
  const AppInstance started = run(service->startInstance(kInstance));
  EXPECT_TRUE(started.portConflicts.empty());
  EXPECT_TRUE(forwarding->starts().empty());
  EXPECT_EQ(peer->portForwarderCount(kInstance), 0u);
}

// A stop while the first of two forwarders starts ends the start there: the
// second port is never forwarded, and the stop closes the first.
TEST_F(PortForwardingTest, AStopEndsTheStartBetweenTwoForwarders) {
  install(std::string("services:\n  web:\n    image: ") + kImage + "\n    ports: [\"8080:80\", \"8081:81\"]\n");
  // The gate belongs to port 8080, the first of the two, so the start is held before it gets to
  // 8081.
  runtime::testing::Gate& gate = forwarding->port(8080).gate;
  gate.close();
  auto start = spawn(service->startInstance(kInstance));
  gate.waitUntilParked();
  auto stop = spawn(service->stopInstance(kInstance));
  // The gate may open only once the stop is queued behind the start. Opened earlier, the start
  // could forward both ports and finish before the stop was noticed.
  eventually([&] { return peer->lifecycleWaiters(kInstance) == 1; });
  gate.open();
  // The interrupted start reports an error instead of returning an instance, while the stop
  // completes normally.
  EXPECT_THROW(start.get(), ContainerError);
  EXPECT_EQ(stop.get().state, InstanceState::stopped);
  EXPECT_EQ(forwarding->starts(),
            std::vector<ForwarderRecord>{record(ForwardedProtocol::tcp, "0.0.0.0", 8080, "192.168.64.2", 80)});
  // Port 8080 did get its forwarder, so an empty list means that the stop closed it.
  EXPECT_TRUE(forwarding->listening().empty());
}

}  // namespace
}  // namespace mirn::testing
