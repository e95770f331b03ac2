#include "runtime/port_forwarding.h"

#include "runtime/tcp_forwarder.h"
#include "runtime/udp_forwarder.h"

namespace mirn::runtime {
namespace {

// Each forwarded connection holds two descriptors; the forwarders together
// may take half of the process's limit, so the API keeps the rest.
constexpr double kShareOfDescriptors = 0.5;
constexpr std::size_t kMinimumDescriptors = 64;

}  // namespace

AsioPortForwarding::AsioPortForwarding(asio::thread_pool::executor_type executor, PortForwardingOptions options)
    : executor_(executor), options_(std::move(options)) {
  if (!options_.descriptors) {
    options_.descriptors = DescriptorBudget::shareOfLimit(kShareOfDescriptors, kMinimumDescriptors, "forwarded connections",
                                                        options_.logger);
  }
}

std::unique_ptr<ForwarderHandle> AsioPortForwarding::start(ForwardedProtocol protocol,
                                                           const ForwarderEndpoint& bindEndpoint,
                                                           const ForwarderEndpoint& targetEndpoint) {
  if (protocol == ForwardedProtocol::udp) return UdpForwarder::start(executor_, bindEndpoint, targetEndpoint, options_);
  return TcpForwarder::start(executor_, bindEndpoint, targetEndpoint, options_);
}

}  // namespace mirn::runtime
