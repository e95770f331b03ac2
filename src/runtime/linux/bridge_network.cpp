#include "runtime/linux/bridge_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/command_runner.h"

namespace mirn::runtime {
namespace {

std::uint32_t maskOf(int prefixLength) {
  return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

nlohmann::json parseJsonArray(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

// Routes and addresses that a candidate must not overlap, as text for the
// error and as subnets.
std::vector<std::pair<std::string, Ipv4Subnet>> takenSubnets(std::string_view routesJson,
                                                             std::string_view addressesJson) {
  std::vector<std::pair<std::string, Ipv4Subnet>> taken;
  for (const auto& route : parseJsonArray(routesJson)) {
    const std::string destination = route.value("dst", "");
    // The default route covers everything and says nothing about the LAN.
    if (destination.empty() || destination == "default") continue;
    if (const auto subnet = Ipv4Subnet::parse(destination)) taken.emplace_back("route " + destination, *subnet);
  }
  for (const auto& link : parseJsonArray(addressesJson)) {
    if (!link.contains("addr_info")) continue;
    for (const auto& address : link["addr_info"]) {
      const std::string local = address.value("local", "");
      const int prefix = address.value("prefixlen", 32);
      auto subnet = Ipv4Subnet::parse(local);
      if (!subnet) continue;
      subnet->prefixLength = prefix;
      subnet->network &= maskOf(prefix);
      taken.emplace_back("address " + local + "/" + std::to_string(prefix) + " on " + link.value("ifname", "?"),
                         *subnet);
    }
  }
  return taken;
}

void runIp(const std::string& ipTool, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ipTool);
  runCommandChecked(arguments);
}

// The MAC address of the eth0 of a container at `address`: locally
// administered and made of the address, so a container that takes over an
// address another has just left has that one's MAC too. The host's neighbour
// entry for the address stays right; with a new MAC, the host would send to
// the old one until the entry expires (up to about 45 seconds), and a
// container restarted at once would not be reached.
std::string containerMacAddress(std::string_view address) {
  const std::optional<Ipv4Subnet> parsed = Ipv4Subnet::parse(address);
  if (!parsed) throw RuntimeError(RuntimeErrorCode::internal, "not an IPv4 address: " + std::string(address));
  char text[18];
  std::snprintf(text, sizeof text, "02:6d:%02x:%02x:%02x:%02x", (parsed->network >> 24) & 0xff,
                (parsed->network >> 16) & 0xff, (parsed->network >> 8) & 0xff, parsed->network & 0xff);
  return text;
}

}  // namespace

std::optional<Ipv4Subnet> Ipv4Subnet::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string prefixText(text.substr(slash + 1));
    if (prefixText.empty() || prefixText.size() > 2 ||
        prefixText.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    prefix = std::stoi(prefixText);
    if (prefix > 32) return std::nullopt;
  }
  return Ipv4Subnet{ntohl(parsed.s_addr) & maskOf(prefix), prefix};
}

std::string ipv4Text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string Ipv4Subnet::text() const { return ipv4Text(network) + "/" + std::to_string(prefixLength); }

std::string Ipv4Subnet::address(std::uint32_t host) const { return ipv4Text(network | (host & ~maskOf(prefixLength))); }

bool Ipv4Subnet::overlaps(const Ipv4Subnet& other) const {
  const std::uint32_t mask = maskOf(std::min(prefixLength, other.prefixLength));
  return (network & mask) == (other.network & mask);
}

std::vector<Ipv4Subnet> defaultBridgeSubnets() {
  std::vector<Ipv4Subnet> subnets;
  for (std::uint32_t third = 64; third < 128; ++third) {
    subnets.push_back(Ipv4Subnet{(192u << 24) | (168u << 16) | (third << 8), 24});
  }
  return subnets;
}

Ipv4Subnet chooseBridgeSubnet(std::string_view routesJson, std::string_view addressesJson,
                              const std::vector<Ipv4Subnet>& candidates) {
  const auto taken = takenSubnets(routesJson, addressesJson);
  std::vector<std::string> blockers;
  for (const auto& candidate : candidates) {
    const auto blocker = std::find_if(taken.begin(), taken.end(),
                                      [&](const auto& item) { return item.second.overlaps(candidate); });
    if (blocker == taken.end()) return candidate;
    if (std::find(blockers.begin(), blockers.end(), blocker->first) == blockers.end()) {
      blockers.push_back(blocker->first);
    }
  }
  std::string names;
  for (const auto& blocker : blockers) names += (names.empty() ? "" : ", ") + blocker;
  throw RuntimeError(RuntimeErrorCode::unsupported,
                     "no free subnet for the container network: every candidate overlaps " + names);
}

BridgeNetwork::BridgeNetwork(std::string ipTool, std::string bridgeName, Ipv4Subnet subnet)
    : ipTool_(std::move(ipTool)), bridgeName_(std::move(bridgeName)), subnet_(subnet) {}

BridgeNetwork BridgeNetwork::ensure(const std::string& ipTool, const std::string& bridgeName,
                                    const std::vector<Ipv4Subnet>& candidates, const std::string& lockPath) {
  std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path());
  const UniqueFd lock = openRegularFileForWriting(lockPath, O_RDWR | O_CREAT, 0600);
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
    throw RuntimeError(RuntimeErrorCode::internal, "cannot lock " + lockPath + ": " + std::strerror(errno));
  }
  const CommandResult existing = runCommand({ipTool, "-4", "-j", "addr", "show", "dev", bridgeName});
  if (existing.succeeded()) {
    for (const auto& link : parseJsonArray(existing.out)) {
      if (!link.contains("addr_info")) continue;
      for (const auto& address : link["addr_info"]) {
        auto subnet = Ipv4Subnet::parse(address.value("local", ""));
        if (!subnet) continue;
        subnet->prefixLength = address.value("prefixlen", 24);
        subnet->network &= maskOf(subnet->prefixLength);
        runIp(ipTool, {"link", "set", "dev", bridgeName, "up"});
        return BridgeNetwork(ipTool, bridgeName, *subnet);
      }
    }
  }
  const auto routes = runCommandChecked({ipTool, "-4", "-j", "route", "show", "table", "all"});
  const auto addresses = runCommandChecked({ipTool, "-4", "-j", "addr"});
  const Ipv4Subnet subnet = chooseBridgeSubnet(routes.out, addresses.out, candidates);
  if (!existing.succeeded()) runIp(ipTool, {"link", "add", "name", bridgeName, "type", "bridge"});
  runIp(ipTool, {"addr", "add", subnet.address(1) + "/" + std::to_string(subnet.prefixLength), "dev", bridgeName});
  runIp(ipTool, {"link", "set", "dev", bridgeName, "up"});
  return BridgeNetwork(ipTool, bridgeName, subnet);
}

void BridgeNetwork::attach(const std::string& netnsName, const std::string& vethName,
                           const std::string& address) const {
  try {
    runIp(ipTool_, {"netns", "add", netnsName});
    runIp(ipTool_, {"link", "add", vethName, "type", "veth", "peer", "name", "eth0", "address",
                    containerMacAddress(address), "netns", netnsName});
    runIp(ipTool_, {"link", "set", "dev", vethName, "master", bridgeName_, "up"});
    runIp(ipTool_, {"-n", netnsName, "addr", "add", address + "/" + std::to_string(subnet_.prefixLength), "dev",
                    "eth0"});
    runIp(ipTool_, {"-n", netnsName, "link", "set", "dev", "lo", "up"});
    runIp(ipTool_, {"-n", netnsName, "link", "set", "dev", "eth0", "up"});
    runIp(ipTool_, {"-n", netnsName, "route", "add", "default", "via", gateway()});
  } catch (...) {
    detach(ipTool_, netnsName, vethName);
    throw;
  }
}

void BridgeNetwork::detach(const std::string& ipTool, const std::string& netnsName, const std::string& vethName) {
  runCommand({ipTool, "netns", "del", netnsName});
  // Gone with the namespace unless a process still held it.
  if (runCommand({ipTool, "link", "show", "dev", vethName}).succeeded()) {
    runCommand({ipTool, "link", "del", "dev", vethName});
  }
}

std::string netnsPath(const std::string& netnsName) { return "/run/netns/" + netnsName; }

}  // namespace mirn::runtime
