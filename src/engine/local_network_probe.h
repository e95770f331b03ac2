// Probing for the local-network permission.
//
// Some hosts gate traffic to the local network behind a user permission; the
// engine forwards ports from every interface, so it asks early. Linux has no
// such permission: `checkPermission` answers granted without any traffic,
// and `triggerPermissionAlert` only connects datagram sockets, which sends
// nothing. Both aim at random addresses on the local links, port 9 (discard).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirn {

// One entry of the machine's interface-address list.
struct InterfaceAddress {
  // The interface's IFF_* flags.
  unsigned int flags = 0;
  // The address, when the entry has one of the IPv6 family.
  std::optional<sockaddr_in6> ipv6;
};

using InterfaceIdentifier = std::array<std::uint8_t, 8>;

namespace local_network_probe {

constexpr std::uint16_t kProbePort = 9;

// The machine's interface addresses (getifaddrs); empty when they cannot be
// listed.
std::vector<InterfaceAddress> systemInterfaceAddresses();

// For every link-local IPv6 address (fe80::/10) of a broadcast-capable
// interface, in list order: the address with its interface identifier
// replaced by `a`, then by `b`, on port 9, keeping the scope id and flow
// information.
std::vector<sockaddr_in6> probeTargets(const std::vector<InterfaceAddress>& interfaces, const InterfaceIdentifier& a,
                                       const InterfaceIdentifier& b);

// The target's address in IPv6 text form, with "%" and the scope id when the
// scope id is not 0.
std::string targetText(const sockaddr_in6& target);

// Whether local-network access is granted: on Linux always.
bool checkPermission();

// Connects one IPv6 datagram socket to each probe target and closes it. No
// datagram is sent. `interfaces` lists the machine's addresses.
void triggerPermissionAlert(const std::function<std::vector<InterfaceAddress>()>& interfaces = systemInterfaceAddresses);

}  // namespace local_network_probe
}  // namespace mirn
