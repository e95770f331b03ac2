// Container addresses on the bridge. A lease is a file named by the address
// in one folder that every engine on the host shares, made with O_EXCL, so
// two engines never hand out one address. It holds the engine's namespace and
// the container key, so an engine removes only its own leases.
#pragma once

#include <string>

#include "runtime/linux/bridge_network.h"

namespace mirn::runtime {

class IpLeases {
 public:
  IpLeases(std::string folder, std::string engineNamespace);

  // The lowest free address from .2 up; throws RuntimeError (internal) when
  // the subnet is full.
  std::string lease(const Ipv4Subnet& subnet, const std::string& key) const;
  // Frees an address this engine leased; others are left alone.
  void release(const std::string& address) const;
  // Frees the leases of this engine for `key`; returns the addresses freed.
  std::vector<std::string> releaseKey(const std::string& key) const;
  // Frees every lease of this engine; returns the addresses freed.
  std::vector<std::string> releaseAll() const;
  // The addresses this engine holds.
  std::vector<std::string> held() const;

 private:
  bool ownedByThisEngine(const std::string& path) const;
  std::vector<std::string> releaseWhere(const std::string& ownerPrefix) const;

  std::string folder_;
  std::string engineNamespace_;
};

}  // namespace mirn::runtime
