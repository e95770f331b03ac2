/*
 * Supplies the default hosts table, covering IPv4 and IPv6 loopback names.
 */
#include "runtime/container.h"

namespace mirn::runtime {

std::vector<HostEntry> defaultHosts() {
  return {HostEntry{"127.0.0.1", {"localhost"}}, HostEntry{"::1", {"localhost", "ip6-localhost", "ip6-loopback"}}};
}

}  // namespace mirn::runtime
