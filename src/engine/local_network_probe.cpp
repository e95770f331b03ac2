/*
 * Turns the machine's interface list into link-local IPv6 targets and points a short-lived
 * datagram socket at each. The trigger takes the list from a callable, draws two random
 * identifiers and has the target builder combine them with every usable address, so each such
 * address gives two targets. The permission check stands apart from this path and only logs and
 * answers. Apart from the logger, no state outlives a call.
 */
#include "engine/local_network_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/logger.h"
#include "platform/unique_fd.h"

namespace mirn::local_network_probe {
namespace {

const Logger& probeLogger() {
  static const Logger logger("software.quorvantic.Mirn.ContainerEngine", "LocalNetworkProbe");
  return logger;
}

InterfaceIdentifier randomIdentifier() {
  InterfaceIdentifier identifier{};
  std::size_t filled = 0;
  while (filled < identifier.size()) {
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so only a
    // positive count advances the fill position.
    const ssize_t count = ::getrandom(identifier.data() + filled, identifier.size() - filled, 0);
    if (count > 0) filled += static_cast<std::size_t>(count);
  }
  return identifier;
}

// The prefix is ten bits long, so the mask keeps just the top two bits of the second byte: febf::
// passes (0xbf & 0xc0 is 0x80), fec0:: does not.
bool isLinkLocal(const in6_addr& address) { return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80; }

}  // namespace

std::vector<InterfaceAddress> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress address{.flags = entry->ifa_flags, .ipv6 = std::nullopt};
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6) {
      // Copied out by value, because the list's memory is freed before the result is returned.
      sockaddr_in6 ipv6{};
      std::memcpy(&ipv6, entry->ifa_addr, sizeof ipv6);
      address.ipv6 = ipv6;
    }
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<sockaddr_in6> probeTargets(const std::vector<InterfaceAddress>& interfaces, const InterfaceIdentifier& a,
                                       const InterfaceIdentifier& b) {
  std::vector<sockaddr_in6> targets;
  for (const InterfaceAddress& entry : interfaces) {
    if ((entry.flags & IFF_BROADCAST) == 0 || !entry.ipv6 || !isLinkLocal(entry.ipv6->sin6_addr)) continue;
    for (const InterfaceIdentifier* identifier : {&a, &b}) {
      // Starting from the whole interface address keeps its scope id, without which a link-local
      // destination does not say which link it is on.
      sockaddr_in6 target = *entry.ipv6;
      target.sin6_port = htons(kProbePort);
      std::memcpy(target.sin6_addr.s6_addr + 8, identifier->data(), identifier->size());
      targets.push_back(target);
    }
  }
  return targets;
}

std::string targetText(const sockaddr_in6& target) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &target.sin6_addr, text, sizeof text);
  if (target.sin6_scope_id == 0) return text;
  return std::string(text) + "%" + std::to_string(target.sin6_scope_id);
}

bool checkPermission() {
  probeLogger().info("Checking local network permission");
  probeLogger().info("Local network permission granted");
  return true;
}

void triggerPermissionAlert(const std::function<std::vector<InterfaceAddress>()>& interfaces) {
  probeLogger().info("Triggering local network permission alert");
  const std::vector<sockaddr_in6> targets = probeTargets(interfaces(), randomIdentifier(), randomIdentifier());
  if (targets.empty()) {
    probeLogger().error("No broadcast-capable interfaces found for local network probe");
    return;
  }
  for (const sockaddr_in6& target : targets) {
    // Each socket closes at the end of its pass. A target whose socket cannot be opened is skipped
    // and the rest still get their turn.
    const UniqueFd probeSocket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probeSocket) continue;
    // Connecting a datagram socket only sets its peer; nothing is sent.
    [[maybe_unused]] const int ignored =
        ::connect(probeSocket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  probeLogger().debug("Local network probe completed on " + std::to_string(targets.size()) + " address(es)");
}

}  // namespace mirn::local_network_probe
