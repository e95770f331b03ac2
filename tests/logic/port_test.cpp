/*
 * Checks port range validation, the probe for a port in use and the allocation of free ports,
 * using real TCP sockets on the loopback address. The listener helper occupies a port that the
 * allocator handed out, so the probe can be compared before, during and after the port is held.
 * The remaining tests compare results and exact error texts without opening a socket of their own.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "logic/loopback_address.h"
#include "logic/port_allocator.h"
#include "logic/port_validator.h"
#include "platform/unique_fd.h"

namespace mirn {
namespace {

// A failed socket() needs no check of its own: bind() then fails on the invalid descriptor, so all
// three calls end in the same exception. The caller owns the listener, and the port stays taken
// until the returned object is destroyed.
UniqueFd listenOnLoopback(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopbackAddress(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    throw std::runtime_error("listen on " + std::to_string(port));
  }
  return socket;
}

TEST(PortValidator, ValidatePortRange) {
  struct Case {
    std::int64_t port;
    const char* error;
  };
  // Port is 64 bits wide here so that -1 and 65536 reach the validator unchanged; cut to 16 bits
  // they would become 65535 and 0. Both ends of the range, 1 and 65535, must pass.
  for (const Case c : {Case{0, "Port 0 is out of range. Valid range: 1-65535."},
                       Case{65536, "Port 65536 is out of range. Valid range: 1-65535."},
                       Case{-1, "Port -1 is out of range. Valid range: 1-65535."}, Case{1, nullptr},
                       Case{65535, nullptr}}) {
    SCOPED_TRACE(c.port);
    if (c.error) {
      try {
        PortValidator::validatePortRange(c.port);
        // Reached only if the validator returned without throwing.
        ADD_FAILURE();
      } catch (const PortValidationError& error) {
        EXPECT_STREQ(error.what(), c.error);
        EXPECT_EQ(error, PortValidationError::outOfRange(c.port));
      }
    } else {
      EXPECT_NO_THROW(PortValidator::validatePortRange(c.port));
    }
  }
  EXPECT_STREQ(PortValidationError::portUnavailable(8080).what(), "Port 8080 is already in use.");
}

TEST(PortValidator, AvailabilityFollowsAListener) {
  const std::int32_t port = PortAllocator::allocateFreePort();
  EXPECT_TRUE(PortValidator::isPortAvailable(port));
  {
    // The inner scope sets how long the port is held: the listener closes at the brace, and only
    // then may the port count as available again.
    const UniqueFd listener = listenOnLoopback(static_cast<std::uint16_t>(port));
    EXPECT_FALSE(PortValidator::isPortAvailable(port));
  }
  EXPECT_TRUE(PortValidator::isPortAvailable(port));
  // An impossible port gives false and does not throw. Cut to 16 bits, 70000 would turn into 4464
  // and might look free.
  EXPECT_FALSE(PortValidator::isPortAvailable(70000));
}

TEST(PortAllocator, AllocatedPortCanBeBound) {
  const std::int32_t port = PortAllocator::allocateFreePort();
  EXPECT_GE(port, 1024);
  EXPECT_LE(port, 65535);
  // The returned listener is a temporary, so the port is released again within this statement.
  EXPECT_NO_THROW(listenOnLoopback(static_cast<std::uint16_t>(port)));
}

TEST(PortAllocator, OnePortPerExposedPortWithAHostPort) {
  using Protocol = ExposedPort::TransportProtocol;
  // Three of these four ports matter for what is left out: 9000 and 5432 have no host port and get
  // no entry, which leaves two. Keys are built from service, container port and protocol, so 80
  // mapped to 8080 appears as web/80/tcp.
  const std::vector<ServicePorts> services{
      {"web",
       {{80, 8080, Protocol::tcp, std::nullopt},
        {53, 53, Protocol::udp, std::nullopt},
        {9000, std::nullopt, Protocol::tcp, std::nullopt}}},
      {"db", {{5432, std::nullopt, Protocol::tcp, std::nullopt}}},
  };
  const auto ports = PortAllocator::allocateFreePorts(services);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_TRUE(ports.contains("web/80/tcp"));
  EXPECT_TRUE(ports.contains("web/53/udp"));
  EXPECT_TRUE(PortAllocator::allocateFreePorts({}).empty());
  EXPECT_TRUE(PortAllocator::allocateFreePorts({services[1]}).empty());
}

TEST(PortAllocationError, Messages) {
  using Kind = PortAllocationError::Kind;
  EXPECT_STREQ(PortAllocationError(Kind::socketCreationFailed).what(), "Failed to create socket for port allocation.");
  EXPECT_STREQ(PortAllocationError(Kind::bindFailed).what(), "Failed to bind socket to port 0 for allocation.");
  EXPECT_STREQ(PortAllocationError(Kind::getsocknameFailed).what(), "Failed to read assigned port number.");
}

}  // namespace
}  // namespace mirn
