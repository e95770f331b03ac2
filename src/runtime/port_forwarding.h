// Host ports relayed to container addresses. A forwarder listens on a bound
// endpoint and relays each TCP connection, or each UDP client's datagrams, to
// one target endpoint. Starting is synchronous: it returns listening, or fails
// at once with the system's text for the failing call ("Address already in
// use"), which the engine reports as the port's conflict reason.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "models/exposed_port.h"
#include "platform/descriptor_budget.h"
#include "platform/logger.h"

namespace mirn::runtime {

using ForwardedProtocol = ExposedPort::TransportProtocol;

struct ForwarderEndpoint {
  asio::ip::address address;
  std::uint16_t port = 0;

  friend bool operator==(const ForwarderEndpoint&, const ForwarderEndpoint&) = default;
};

// A forwarder that could not start; `what()` is the system's text alone.
class ForwarderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ForwarderHandle {
 public:
  virtual ~ForwarderHandle() = default;
  // Stops listening and ends every connection and flow; when it returns the
  // port is free. Idempotent; never throws.
  virtual void close() = 0;
  // The bound port (the one the system chose when the bind asked for 0).
  virtual std::uint16_t port() const = 0;
};

class PortForwarding {
 public:
  virtual ~PortForwarding() = default;
  // Listening on return; throws ForwarderError when the port cannot be bound.
  virtual std::unique_ptr<ForwarderHandle> start(ForwardedProtocol protocol, const ForwarderEndpoint& bindEndpoint,
                                                 const ForwarderEndpoint& targetEndpoint) = 0;
};

struct PortForwardingOptions {
  // A TCP client whose target does not answer within this is closed.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // A UDP flow with no datagram either way for this long ends.
  std::chrono::milliseconds udpIdleTimeout{std::chrono::seconds(60)};
  // Beyond this many UDP clients, the least recently active flow ends.
  std::size_t maxUdpFlows = 1024;
  Logger logger{"mirn.forwarder", "PortForwarder"};
  // What the connections (two descriptors each) and flows (one each) of all
  // forwarders of one `AsioPortForwarding` may hold; a client beyond it is
  // closed at once, a datagram that would open a flow dropped. Empty: half
  // of the process's open-descriptor limit.
  std::shared_ptr<DescriptorBudget> descriptors;
};

// Forwarders on a thread pool shared by all of them. The pool must outlive
// every handle, and handles must not be closed from the pool's own threads:
// a close waits for the forwarder's handlers, which run there.
class AsioPortForwarding final : public PortForwarding {
 public:
  AsioPortForwarding(asio::thread_pool::executor_type executor, PortForwardingOptions options = {});

  std::unique_ptr<ForwarderHandle> start(ForwardedProtocol protocol, const ForwarderEndpoint& bindEndpoint,
                                         const ForwarderEndpoint& targetEndpoint) override;

 private:
  asio::thread_pool::executor_type executor_;
  PortForwardingOptions options_;
};

}  // namespace mirn::runtime
