#include "runtime/port_forwarding.h"

#include "runtime/tcp_forwarder.h"
#include "runtime/udp_forwarder.h"

namespace mirn::runtime {

AsioPortForwarding::AsioPortForwarding(asio::thread_pool::executor_type executor, PortForwardingOptions options)
    : executor_(executor), options_(std::move(options)) {
  if (!options_.descriptors) {
    options_.descriptors = DescriptorBudget::shareOfLimit(0.5, 64, "forwarded connections", options_.logger);
  }
}

std::unique_ptr<ForwarderHandle> AsioPortForwarding::start(ForwardedProtocol protocol,
                                                           const ForwarderEndpoint& bindEndpoint,
                                                           const ForwarderEndpoint& targetEndpoint) {
  if (protocol == ForwardedProtocol::udp) return UdpForwarder::start(executor_, bindEndpoint, targetEndpoint, options_);
  return TcpForwarder::start(executor_, bindEndpoint, targetEndpoint, options_);
}

}  // namespace mirn::runtime
