// A test double of the port forwarders: per host port, a start listens (the
// default), fails with a given text, or parks at a gate first. Nothing is
// bound; starts and closes are recorded for the test to read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/port_forwarding.h"
#include "runtime/testing/gate.h"

namespace mirn::runtime::testing {

struct PortScript {
  // When set, a start fails with ForwarderError and this text.
  std::optional<std::string> failure;
  // A start waits here before it listens or fails.
  Gate gate;
};

struct ForwarderRecord {
  ForwardedProtocol protocol = ForwardedProtocol::tcp;
  ForwarderEndpoint bindEndpoint;
  ForwarderEndpoint targetEndpoint;

  friend bool operator==(const ForwarderRecord&, const ForwarderRecord&) = default;
};

class ScriptedPortForwarding final : public PortForwarding {
 public:
  ScriptedPortForwarding();

  // Made on first use and kept for the host port.
  PortScript& port(std::uint16_t hostPort);

  std::unique_ptr<ForwarderHandle> start(ForwardedProtocol protocol, const ForwarderEndpoint& bindEndpoint,
                                         const ForwarderEndpoint& targetEndpoint) override;

  // Every start, failed ones included, in call order.
  std::vector<ForwarderRecord> starts() const;
  // The forwarders closed, in close order.
  std::vector<ForwarderRecord> closes() const;
  // The forwarders started and not closed.
  std::vector<ForwarderRecord> listening() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirn::runtime::testing
