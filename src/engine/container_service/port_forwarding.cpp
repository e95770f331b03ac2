// An instance's host ports, forwarded to its containers' addresses once every
// container runs, and closed when it stops or is removed, or a container's
// own when that container ends by itself. A port that cannot
// be forwarded becomes a conflict of the instance; the start goes on.
#include "runtime/port_forwarding.h"

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/container_service/container_service.h"
#include "engine/container_service/shielded.h"
#include "platform/exception_text.h"
#include "platform/worker_pool.h"

namespace mirn {
namespace {

constexpr const char* kEveryInterface = "0.0.0.0";

const char* protocolName(ExposedPort::TransportProtocol protocol) {
  return protocol == ExposedPort::TransportProtocol::udp ? "udp" : "tcp";
}

// An address and port from which no socket address can be formed.
class AddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

runtime::ForwarderEndpoint endpointOf(const std::string& address, std::int64_t port) {
  std::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(address, error);
  if (error || port < 0 || port > 65535) {
    throw AddressError("Invalid address " + address + ":" + std::to_string(port));
  }
  return runtime::ForwarderEndpoint{parsed, static_cast<std::uint16_t>(port)};
}

}  // namespace

void ContainerService::noteConflict(const ResolvedPort& port, const std::string& reason,
                                    std::vector<PortConflict>& conflicts) const {
  logger.error("Failed to start port forwarder on port " + std::to_string(*port.hostPort) + ": " + reason);
  conflicts.push_back({*port.hostPort, port.containerName, reason, port.protocol_});
}

asio::awaitable<ContainerService::ForwardedPorts> ContainerService::startPortForwarders(std::string instanceId) {
  const auto compose = instanceComposes.find(instanceId);
  if (compose == instanceComposes.end()) co_return ForwardedPorts{};
  const std::vector<ResolvedPort> ports = InstanceConfiguration::resolvePorts(compose->second);

  ForwardedPorts forwarded;
  std::exception_ptr failure;
  try {
    for (const ResolvedPort& port : ports) {
      // A stop of the start ends it here; the stop closes what started.
      if (startupCancelled(instanceId)) break;
      const auto address = containerIPs.find(instanceId + "-" + port.containerName);
      if (address == containerIPs.end()) {
        logger.error("No IP for container " + port.containerName + ", skipping port forwarders");
        if (port.hostPort) {
          forwarded.conflicts.push_back(
              {*port.hostPort, port.containerName, "No IP address for container " + port.containerName, port.protocol_});
        }
        continue;
      }
      if (!port.hostPort) continue;
      const std::string containerAddress = address->second;
      const std::string bindAddress = port.hostAddress.value_or(kEveryInterface);
      try {
        const runtime::ForwarderEndpoint bind = endpointOf(bindAddress, *port.hostPort);
        const runtime::ForwarderEndpoint target = endpointOf(containerAddress, port.containerPort);
        // Starting binds and listens: blocking work, one forwarder at a time.
        auto start = [forwarding = portForwarding_, protocol = port.protocol_, bind, target] {
          return std::shared_ptr<runtime::ForwarderHandle>(forwarding->start(protocol, bind, target));
        };
        std::shared_ptr<runtime::ForwarderHandle> handle =
            co_await runBlocking(*dependencies_.runtimePool, std::move(start));
        forwarded.forwarders.push_back(ContainerForwarder{port.containerName, std::move(handle)});
        logger.info("Port forwarder started: " + bindAddress + ":" + std::to_string(*port.hostPort) + " -> " +
                    containerAddress + ":" + std::to_string(port.containerPort) + " (" +
                    protocolName(port.protocol_) + ")");
      } catch (const AddressError& error) {
        noteConflict(port, error.what(), forwarded.conflicts);
      } catch (const runtime::ForwarderError& error) {
        noteConflict(port, error.what(), forwarded.conflicts);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // What started is closed again, so a failure leaves nothing listening.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_await spawnShielded(executor, closeForwarders(std::move(forwarded.forwarders)));
    std::rethrow_exception(failure);
  }
  co_return forwarded;
}

asio::awaitable<void> ContainerService::stopPortForwarders(std::string instanceId) {
  const auto entry = portForwarders.find(instanceId);
  if (entry == portForwarders.end()) co_return;
  // Gone before the first close, so a second stop finds nothing to close.
  std::vector<ContainerForwarder> forwarders = std::move(entry->second);
  portForwarders.erase(entry);
  const std::size_t count = forwarders.size();
  co_await closeForwarders(std::move(forwarders));
  logger.info("Stopped " + std::to_string(count) + " port forwarders for instance " + instanceId);
}

asio::awaitable<void> ContainerService::stopContainerForwarders(std::string instanceId, std::string containerName) {
  const auto entry = portForwarders.find(instanceId);
  if (entry == portForwarders.end()) co_return;
  // Taken out before the first close, as the instance's stop does.
  std::vector<ContainerForwarder> closing;
  std::erase_if(entry->second, [&](ContainerForwarder& forwarder) {
    if (forwarder.containerName != containerName) return false;
    closing.push_back(std::move(forwarder));
    return true;
  });
  if (entry->second.empty()) portForwarders.erase(entry);
  if (closing.empty()) co_return;
  const std::size_t count = closing.size();
  co_await closeForwarders(std::move(closing));
  logger.info("Stopped " + std::to_string(count) + " port forwarders of " + containerName + " for instance " +
              instanceId);
}

asio::awaitable<void> ContainerService::closeForwarders(std::vector<ContainerForwarder> forwarders) {
  // A close waits for the forwarder's handlers on the event-loop group, so it
  // runs on the runtime pool, never on the group's own threads.
  for (const ContainerForwarder& forwarder : forwarders) {
    auto close = [handle = forwarder.handle] { handle->close(); };
    co_await runBlocking(*dependencies_.runtimePool, std::move(close));
  }
}

}  // namespace mirn
