// The one network that every container shares: a Linux bridge on the host
// with a private /24, and per container a network namespace joined to it by a
// veth pair. No NAT and no forwarding: containers reach the bridge's address
// on the host and each other, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/linux/program_calls.h"

namespace mirn::runtime {

struct Ipv4Subnet {
  std::uint32_t network = 0;  // host byte order
  int prefixLength = 24;

  // "192.168.64.0/24"; a bare address is a /32.
  static std::optional<Ipv4Subnet> parse(std::string_view text);
  std::string text() const;
  // The address `host` inside the subnet, as dotted-quad text.
  std::string address(std::uint32_t host) const;
  bool overlaps(const Ipv4Subnet& other) const;

  friend bool operator==(const Ipv4Subnet&, const Ipv4Subnet&) = default;
};

std::string ipv4Text(std::uint32_t address);

// 192.168.64.0/24, 192.168.65.0/24, ... 192.168.127.0/24.
std::vector<Ipv4Subnet> defaultBridgeSubnets();

// The first candidate that overlaps no route (the default route aside) and no
// address of the host, from the JSON of `ip -4 -j route show table all` and
// `ip -4 -j addr`. Throws RuntimeError (unsupported) naming what covers them
// when none is free.
Ipv4Subnet chooseBridgeSubnet(std::string_view routesJson, std::string_view addressesJson,
                              const std::vector<Ipv4Subnet>& candidates);

// Every call of ip is one of the engine's program calls: it ends within
// their deadline, and at their end, and the step that made it fails naming
// it ("ip netns add did not end within 30 s and was killed").
class BridgeNetwork {
 public:
  BridgeNetwork(std::string ipTool, std::string bridgeName, Ipv4Subnet subnet, ProgramCalls calls);

  // Reuses the bridge if it exists, with its subnet; else makes it on the
  // first free candidate with the gateway address .1 and brings it up. Runs
  // under an exclusive lock on `lockPath`, so engines never race.
  static BridgeNetwork ensure(const std::string& ipTool, const std::string& bridgeName,
                              const std::vector<Ipv4Subnet>& candidates, const std::string& lockPath,
                              const ProgramCalls& calls);

  const std::string& bridgeName() const { return bridgeName_; }
  const Ipv4Subnet& subnet() const { return subnet_; }
  std::string gateway() const { return subnet_.address(1); }

  // Creates the namespace `netnsName` with `eth0` at `address` (of this
  // subnet; its MAC is made of the address), joined to the bridge through the
  // host end `vethName`, with loopback up and the default route via the
  // gateway. Undoes itself when a step fails; a stop requested through
  // `stop` kills the step's ip, which then fails.
  void attach(const std::string& netnsName, const std::string& vethName, const std::string& address,
              std::stop_token stop = {}) const;

  // Removes the namespace and the host end of its veth; what is already gone
  // is passed over. Throws RuntimeError naming a call that did not end
  // (its deadline, or the end of the pending calls), once all were tried.
  static void detach(const ProgramCalls& calls, const std::string& ipTool, const std::string& netnsName,
                     const std::string& vethName);

 private:
  std::string ipTool_;
  std::string bridgeName_;
  Ipv4Subnet subnet_;
  ProgramCalls calls_;
};

// The path of a named network namespace as `ip netns` makes it.
std::string netnsPath(const std::string& netnsName);

}  // namespace mirn::runtime
