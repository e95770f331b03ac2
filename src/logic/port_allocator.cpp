/*
 * Finds a free port by binding a TCP socket to port 0 on loopback and reading back the number the
 * system chose. The batch form repeats this for each exposed port that declares a host port, and a
 * failure in any step leaves as an exception, so no partial map is returned.
 */
#include "logic/port_allocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "logic/loopback_address.h"
#include "platform/raw_enum.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

const char* messageOf(PortAllocationError::Kind kind) {
  switch (kind) {
    case PortAllocationError::Kind::socketCreationFailed: return "Failed to create socket for port allocation.";
    case PortAllocationError::Kind::bindFailed: return "Failed to bind socket to port 0 for allocation.";
    case PortAllocationError::Kind::getsocknameFailed: return "Failed to read assigned port number.";
  }
  return "";
}

}  // namespace

PortAllocationError::PortAllocationError(Kind kind) : std::runtime_error(messageOf(kind)), kind_(kind) {}

std::int32_t PortAllocator::allocateFreePort() {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw PortAllocationError(PortAllocationError::Kind::socketCreationFailed);
  const sockaddr_in address = loopbackAddress(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw PortAllocationError(PortAllocationError::Kind::bindFailed);
  }
  // The address passed to bind still says port 0; only getsockname tells which port was assigned.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw PortAllocationError(PortAllocationError::Kind::getsocknameFailed);
  }
  // The port is in network byte order, and UniqueFd closes the socket on return, which frees the
  // number for the caller to bind.
  return ntohs(bound.sin_port);
}

std::map<std::string, std::int32_t> PortAllocator::allocateFreePorts(const std::vector<ServicePorts>& services) {
  std::map<std::string, std::int32_t> ports;
  for (const auto& service : services) {
    for (const auto& port : service.exposedPorts) {
      if (!port.hostPort) continue;
      // The protocol is part of the key, so TCP and UDP on the same container port get separate
      // entries: service web with TCP port 80 gives web/80/tcp.
      const std::string key =
          service.name + "/" + std::to_string(port.containerPort) + "/" + std::string(rawValue(port.protocol_));
      ports[key] = allocateFreePort();
    }
  }
  return ports;
}

}  // namespace mirn
