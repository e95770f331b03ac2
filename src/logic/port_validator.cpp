/*
 * Checks a port number against the valid range, or tries it with a real bind on loopback that is
 * undone when the socket closes.
 */
#include "logic/port_validator.h"

#include <sys/socket.h>

#include <string>

#include "logic/loopback_address.h"
#include "platform/unique_fd.h"

namespace mirn {

PortValidationError PortValidationError::outOfRange(std::int64_t port) {
  return {Kind::outOfRange, port, "Port " + std::to_string(port) + " is out of range. Valid range: 1-65535."};
}

PortValidationError PortValidationError::portUnavailable(std::int64_t port) {
  return {Kind::portUnavailable, port, "Port " + std::to_string(port) + " is already in use."};
}

bool PortValidator::isPortAvailable(std::int64_t port) {
  // Checked before the cast to 16 bits, which would turn 65616 into 80. Port 0 passes here, and
  // bind then picks any free port, though validatePortRange refuses it.
  if (port < 0 || port > 65535) return false;
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  // Without this option, old connections in TIME_WAIT could make a free port look taken.
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const sockaddr_in address = loopbackAddress(static_cast<std::uint16_t>(port));
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void PortValidator::validatePortRange(std::int64_t port) {
  if (!validRange.contains(port)) throw PortValidationError::outOfRange(port);
}

}  // namespace mirn
