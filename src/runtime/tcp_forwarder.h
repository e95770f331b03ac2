// Relays every TCP connection on a bound port to one target: one 64 KiB
// buffer per direction, end of file handed on as a half-close.
#pragma once

#include <memory>

#include "runtime/port_forwarding.h"

namespace mirn::runtime {

class TcpForwarder final : public ForwarderHandle {
 public:
  // Listening on return; throws ForwarderError.
  static std::unique_ptr<TcpForwarder> start(asio::thread_pool::executor_type executor,
                                             const ForwarderEndpoint& bindEndpoint,
                                             const ForwarderEndpoint& targetEndpoint,
                                             const PortForwardingOptions& options);
  struct State;
  TcpForwarder(std::shared_ptr<State> state, std::uint16_t port);
  ~TcpForwarder() override;

  void close() override;
  std::uint16_t port() const override { return port_; }

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace mirn::runtime
