// Relays UDP datagrams on a bound port to one target. Each client endpoint
// gets a flow: its own upstream socket connected to the target, whose replies
// leave from the bound socket so the client sees the port it sent to.
#pragma once

#include <memory>

#include "runtime/port_forwarding.h"

namespace mirn::runtime {

class UdpForwarder final : public ForwarderHandle {
 public:
  // Listening on return; throws ForwarderError.
  static std::unique_ptr<UdpForwarder> start(asio::thread_pool::executor_type executor,
                                             const ForwarderEndpoint& bindEndpoint,
                                             const ForwarderEndpoint& targetEndpoint,
                                             const PortForwardingOptions& options);
  struct State;
  UdpForwarder(std::shared_ptr<State> state, std::uint16_t port);
  ~UdpForwarder() override;

  void close() override;
  std::uint16_t port() const override { return port_; }

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace mirn::runtime
