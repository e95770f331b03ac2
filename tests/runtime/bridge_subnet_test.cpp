/*
 * Checks IPv4 subnet arithmetic and the choice of a free bridge subnet. chooseBridgeSubnet takes
 * the JSON listings of routes and addresses as plain texts, so the tests pass literals and need no
 * network; it goes through the candidates in order and throws RuntimeError when each one overlaps
 * something.
 */
#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/linux/bridge_network.h"

namespace mirn::runtime {
namespace {

// The default route spans all addresses, so it must not count as an overlap, or no candidate would
// ever be free.
constexpr const char* kDefaultRouteOnly =
    R"([{"type":"unicast","dst":"default","gateway":"172.31.0.1","dev":"eth0","table":"main"},
        {"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local"},
        {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local"}])";

constexpr const char* kLoopbackAddress =
    R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}])";

TEST(Ipv4Subnet, ParsesAndPrints) {
  EXPECT_EQ(Ipv4Subnet::parse("192.168.64.7/24")->text(), "192.168.64.0/24");
  EXPECT_EQ(Ipv4Subnet::parse("10.1.2.3")->text(), "10.1.2.3/32");
  EXPECT_EQ(Ipv4Subnet::parse("192.168.64.0/24")->address(1), "192.168.64.1");
  for (const char* bad : {"", "default", "1.2.3.4/33", "1.2.3/24", "1.2.3.4/", "1.2.3.4/x"}) {
    EXPECT_FALSE(Ipv4Subnet::parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Ipv4Subnet::parse("192.168.0.0/16")->overlaps(*Ipv4Subnet::parse("192.168.65.0/24")));
  EXPECT_FALSE(Ipv4Subnet::parse("192.168.64.0/24")->overlaps(*Ipv4Subnet::parse("192.168.65.0/24")));
}

TEST(BridgeSubnet, TakesTheFirstCandidateThatOverlapsNothing) {
  struct Case {
    const char* name;
    std::string routes;
    std::string addresses;
    std::string expected;
  };
  const Case cases[] = {
      {"default route only", kDefaultRouteOnly, kLoopbackAddress, "192.168.64.0/24"},
      {"64 taken by a route",
       R"([{"dst":"default"},{"dst":"192.168.64.0/24","dev":"br-x"}])", kLoopbackAddress, "192.168.65.0/24"},
      {"64 taken by an address", kDefaultRouteOnly,
       R"([{"ifname":"wlan0","addr_info":[{"local":"192.168.64.20","prefixlen":24}]}])", "192.168.65.0/24"},
      {"a host route in 64 and 65", R"([{"dst":"192.168.64.9"},{"dst":"192.168.65.0/25"}])", "[]",
       "192.168.66.0/24"},
      {"unreadable output counts as nothing", "not json", "", "192.168.64.0/24"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(chooseBridgeSubnet(item.routes, item.addresses, defaultBridgeSubnets()).text(), item.expected)
        << item.name;
  }
}

TEST(BridgeSubnet, ACoveringRouteIsNamedInTheError) {
  try {
    chooseBridgeSubnet(R"([{"dst":"default"},{"dst":"192.168.0.0/16","dev":"vpn0"}])", "[]",
                       defaultBridgeSubnets());
    FAIL() << "no subnet should be free";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::unsupported);
    EXPECT_NE(std::string(error.what()).find("192.168.0.0/16"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace mirn::runtime
