// Free host ports, as the system hands them out for a bind to port 0 on
// 127.0.0.1. A port is not reserved: the probing socket is closed before the
// port is returned, and only TCP was tried.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/exposed_port.h"

namespace mirn {

class PortAllocationError : public std::runtime_error {
 public:
  enum class Kind { socketCreationFailed, bindFailed, getsocknameFailed };

  explicit PortAllocationError(Kind kind);
  Kind kind() const { return kind_; }

  friend bool operator==(const PortAllocationError& a, const PortAllocationError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// A service and its ports, as given to allocateFreePorts.
struct ServicePorts {
  std::string name;
  std::vector<ExposedPort> exposedPorts;
};

class PortAllocator {
 public:
  PortAllocator() = delete;

  // Throws PortAllocationError.
  static std::int32_t allocateFreePort();
  // One free port for every exposed port that has a host port, under the key
  // "<service>/<container port>/<tcp|udp>"; a repeated key keeps the later
  // port. Throws the first PortAllocationError.
  static std::map<std::string, std::int32_t> allocateFreePorts(const std::vector<ServicePorts>& services);
};

}  // namespace mirn
