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

// "ip netns add" for `ip netns add <name>`, "ip addr add" for `ip -n <name>
// addr add ...`: the call as its deadline's and its end's texts name it.
std::string ipCall(const std::vector<std::string>& arguments) {
  std::string call = "ip";
  int words = 0;
  for (std::size_t index = 0; index < arguments.size() && words < 2; ++index) {
    if (arguments[index] == "-n") {
      ++index;  // the namespace's name
    } else if (!arguments[index].starts_with('-')) {
      call += " " + arguments[index];
      ++words;
    }
  }
  return call;
}

std::vector<std::string> ipCommand(const std::string& ipTool, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ipTool);
  return arguments;
}

CommandResult runIp(const ProgramCalls& calls, const std::string& ipTool, const std::vector<std::string>& arguments,
                    std::stop_token stop = {}) {
  return calls.runChecked(ipCall(arguments), ipCommand(ipTool, arguments), std::move(stop));
}

// As runIp, but a failure is passed over: what it would remove is gone. One
// that did not end is noted in `unended`.
CommandResult runIpPassingFailure(const ProgramCalls& calls, const std::string& ipTool,
                                  const std::vector<std::string>& arguments, std::string& unended) {
  bool unfinished = false;
  CommandResult result = calls.run(ipCall(arguments), ipCommand(ipTool, arguments), {}, &unfinished);
  if (unfinished) unended += (unended.empty() ? "" : "; ") + result.err;
  return result;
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

BridgeNetwork::BridgeNetwork(std::string ipTool, std::string bridgeName, Ipv4Subnet subnet, ProgramCalls calls)
    : ipTool_(std::move(ipTool)), bridgeName_(std::move(bridgeName)), subnet_(subnet), calls_(std::move(calls)) {}

BridgeNetwork BridgeNetwork::ensure(const std::string& ipTool, const std::string& bridgeName,
                                    const std::vector<Ipv4Subnet>& candidates, const std::string& lockPath,
                                    const ProgramCalls& calls) {
  std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path());
  const UniqueFd lock = openRegularFileForWriting(lockPath, O_RDWR | O_CREAT, 0600);
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
    throw RuntimeError(RuntimeErrorCode::internal, "cannot lock " + lockPath + ": " + std::strerror(errno));
  }
  // A bridge that is not there fails this; one that does not end fails
  // the set-up.
  bool unfinished = false;
  const std::vector<std::string> showBridge{"-4", "-j", "addr", "show", "dev", bridgeName};
  const CommandResult existing = calls.run(ipCall(showBridge), ipCommand(ipTool, showBridge), {}, &unfinished);
  if (unfinished) throw RuntimeError(RuntimeErrorCode::internal, existing.err);
  if (existing.succeeded()) {
    for (const auto& link : parseJsonArray(existing.out)) {
      if (!link.contains("addr_info")) continue;
      for (const auto& address : link["addr_info"]) {
        auto subnet = Ipv4Subnet::parse(address.value("local", ""));
        if (!subnet) continue;
        subnet->prefixLength = address.value("prefixlen", 24);
        subnet->network &= maskOf(subnet->prefixLength);
        runIp(calls, ipTool, {"link", "set", "dev", bridgeName, "up"});
        return BridgeNetwork(ipTool, bridgeName, *subnet, calls);
      }
    }
  }
  const auto routes = runIp(calls, ipTool, {"-4", "-j", "route", "show", "table", "all"});
  const auto addresses = runIp(calls, ipTool, {"-4", "-j", "addr"});
  const Ipv4Subnet subnet = chooseBridgeSubnet(routes.out, addresses.out, candidates);
  if (!existing.succeeded()) runIp(calls, ipTool, {"link", "add", "name", bridgeName, "type", "bridge"});
  runIp(calls, ipTool,
        {"addr", "add", subnet.address(1) + "/" + std::to_string(subnet.prefixLength), "dev", bridgeName});
  runIp(calls, ipTool, {"link", "set", "dev", bridgeName, "up"});
  return BridgeNetwork(ipTool, bridgeName, subnet, calls);
}

void BridgeNetwork::attach(const std::string& netnsName, const std::string& vethName, const std::string& address,
                           std::stop_token stop) const {
  const auto run = [&](const std::vector<std::string>& arguments) { runIp(calls_, ipTool_, arguments, stop); };
  try {
    run({"netns", "add", netnsName});
    run({"link", "add", vethName, "type", "veth", "peer", "name", "eth0", "address", containerMacAddress(address),
         "netns", netnsName});
    run({"link", "set", "dev", vethName, "master", bridgeName_, "up"});
    run({"-n", netnsName, "addr", "add", address + "/" + std::to_string(subnet_.prefixLength), "dev", "eth0"});
    run({"-n", netnsName, "link", "set", "dev", "lo", "up"});
    run({"-n", netnsName, "link", "set", "dev", "eth0", "up"});
    run({"-n", netnsName, "route", "add", "default", "via", gateway()});
  } catch (...) {
    try {
      detach(calls_, ipTool_, netnsName, vethName);
    } catch (const std::exception&) {
      // The failure that brought it here is the one to report; what stayed
      // goes with the container's remains.
    }
    throw;
  }
}

void BridgeNetwork::detach(const ProgramCalls& calls, const std::string& ipTool, const std::string& netnsName,
                           const std::string& vethName) {
  std::string unended;
  runIpPassingFailure(calls, ipTool, {"netns", "del", netnsName}, unended);
  // Gone with the namespace unless a process still held it.
  if (runIpPassingFailure(calls, ipTool, {"link", "show", "dev", vethName}, unended).succeeded()) {
    runIpPassingFailure(calls, ipTool, {"link", "del", "dev", vethName}, unended);
  }
  if (!unended.empty()) throw RuntimeError(RuntimeErrorCode::internal, unended);
}

std::string netnsPath(const std::string& netnsName) { return "/run/netns/" + netnsName; }

}  // namespace mirn::runtime
