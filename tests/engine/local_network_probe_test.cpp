/*
 * Checks which addresses the probe aims at, using hand-built interface lists so that the result
 * does not depend on the machine's own network. Each case goes through probeTargets with the same
 * two identifiers; textsOf then checks the socket fields of each target and turns it into text,
 * which is compared with the expected list in order. A last test calls the permission check
 * directly.
 */
#include "engine/local_network_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <ostream>
#include <string>
#include <vector>

namespace mirn {
namespace {

using namespace local_network_probe;

// With these bytes fe80::1 becomes fe80::102:304:506:708: the upper 64 bits of the interface's
// address stay and the identifier takes the lower 64.
constexpr InterfaceIdentifier kA{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr InterfaceIdentifier kB{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

InterfaceAddress ipv6(unsigned int flags, const char* text, std::uint32_t scope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // textsOf expects kProbePort in place of this port, but the flow information 5 just as it is
  // given here.
  address.sin6_port = htons(1234);
  address.sin6_flowinfo = htonl(5);
  address.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, text, &address.sin6_addr);
  return InterfaceAddress{.flags = flags, .ipv6 = address};
}

InterfaceAddress withoutIpv6(unsigned int flags) { return InterfaceAddress{.flags = flags, .ipv6 = std::nullopt}; }

// The loopback and point-to-point cases set IFF_UP too, so being up is not enough for an address
// to get targets.
constexpr unsigned int kEthernet = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

std::vector<std::string> textsOf(const std::vector<sockaddr_in6>& targets) {
  std::vector<std::string> texts;
  for (const sockaddr_in6& target : targets) {
    EXPECT_EQ(target.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(target.sin6_port), kProbePort);
    EXPECT_EQ(ntohl(target.sin6_flowinfo), 5u);
    texts.push_back(targetText(target));
  }
  return texts;
}

struct TargetCase {
  std::string name;
  std::vector<InterfaceAddress> interfaces;
  std::vector<std::string> targets;
};

std::ostream& operator<<(std::ostream& out, const TargetCase& value) { return out << value.name; }

class ProbeTargetsTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ProbeTargetsTest, BuildsTwoTargetsPerLinkLocalAddress) {
  EXPECT_EQ(textsOf(probeTargets(GetParam().interfaces, kA, kB)), GetParam().targets);
}

// The link-local range fe80::/10 runs from fe80 to febf, so febf::1 gives targets and fec0::1
// gives none. Scope 0 leaves the % suffix out of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTargetsTest,
    ::testing::Values(
        TargetCase{"TwoLinkLocalAddressesOnOneInterface",
                   {ipv6(kEthernet, "fe80::1", 2), ipv6(kEthernet, "fe80:0:0:1::9", 2)},
                   {"fe80::102:304:506:708%2", "fe80::a1a2:a3a4:a5a6:a7a8%2", "fe80::1:102:304:506:708%2",
                    "fe80::1:a1a2:a3a4:a5a6:a7a8%2"}},
        TargetCase{"TwoInterfaces",
                   {ipv6(kEthernet, "fe80::1", 2), withoutIpv6(kEthernet), ipv6(kEthernet, "febf::1", 3)},
                   {"fe80::102:304:506:708%2", "fe80::a1a2:a3a4:a5a6:a7a8%2", "febf::102:304:506:708%3",
                    "febf::a1a2:a3a4:a5a6:a7a8%3"}},
        TargetCase{"GlobalAndOtherPrefixesOnly",
                   {ipv6(kEthernet, "2001:db8::1", 2), ipv6(kEthernet, "fec0::1", 2), ipv6(kEthernet, "fd00::1", 2)},
                   {}},
        TargetCase{"LoopbackAndPointToPoint",
                   {ipv6(IFF_UP | IFF_LOOPBACK, "fe80::1", 1), ipv6(IFF_UP | IFF_POINTOPOINT, "fe80::2", 4)},
                   {}},
        TargetCase{"NoScope", {ipv6(kEthernet, "fe80::1", 0)}, {"fe80::102:304:506:708", "fe80::a1a2:a3a4:a5a6:a7a8"}},
        TargetCase{"NoInterfaces", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(LocalNetworkProbeTest, PermissionIsGrantedOnLinux) { EXPECT_TRUE(checkPermission()); }

}  // namespace
}  // namespace mirn
