// The IPv4 loopback address 127.0.0.1 with a port, for bind().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace mirn {

inline sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace mirn
